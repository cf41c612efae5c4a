// SFTP version 3 packets: encoders for the client's requests, a decoder for the server's
// replies and a framer that cuts a byte stream into packets. Pure bytes in, records out; the
// connection's owner loop moves the bytes over the channel.
//
// File names are raw bytes as the server sent them (std::string holds them unchanged); each
// listed name carries `is_safe_segment` so that no caller turns a hostile name into a local path
// outside its folder.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace quillora::sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;
// The largest packet accepted, counted as its length field: a 256 KiB READ reply plus headers.
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024 + 1024;
// Handles are at most 256 bytes in version 3.
inline constexpr std::size_t kMaxHandleLength = 256;

enum class PacketType : std::uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Setstat = 9,
    Fsetstat = 10,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Rmdir = 15,
    Realpath = 16,
    Stat = 17,
    Rename = 18,
    Readlink = 19,
    Symlink = 20,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

enum class StatusCode : std::uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
};

// The standard text of a status code ("No such file", ...); "Unknown status" for others.
std::string_view status_message(std::uint32_t code);

// Flags of OPEN.
namespace open_flags {
inline constexpr std::uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreate = 0x08, kTruncate = 0x10,
                               kExclusive = 0x20;
// Written from its start: created, or emptied when it exists.
inline constexpr std::uint32_t kReplace = kWrite | kCreate | kTruncate;
}

struct Attributes {
    struct Owner {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        bool operator==(const Owner&) const = default;
    };
    struct Times {
        std::uint32_t atime = 0;
        std::uint32_t mtime = 0;
        bool operator==(const Times&) const = default;
    };
    std::optional<std::uint64_t> size;
    std::optional<Owner> owner;
    std::optional<std::uint32_t> permissions;  // with the file-type bits, as stat's st_mode
    std::optional<Times> times;
    std::vector<std::pair<std::string, std::string>> extended;

    bool is_dir() const;
    bool is_symlink() const;
    bool is_regular() const;
    bool operator==(const Attributes&) const = default;
};

// One whole packet, length field included, ready to write to the channel.
using Packet = std::vector<std::uint8_t>;

Packet encode_init(std::uint32_t version = kProtocolVersion);
Packet encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs = {});
Packet encode_close(std::uint32_t id, std::string_view handle);
Packet encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
Packet encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                    std::span<const std::uint8_t> data);
// Gives an encoded request its id in place: a large request can be built on the caller's thread
// and numbered on the connection's without another copy.
void renumber_request(Packet& packet, std::uint32_t id);
// A WRITE whose data is filled in place, sparing a copy of it: room for `size` bytes at
// write_room(); trim_write() when fewer came. Numbered later with renumber_request.
Packet encode_write_room(std::string_view handle, std::uint64_t offset, std::uint32_t size);
std::span<std::uint8_t> write_room(Packet& packet);
void trim_write(Packet& packet, std::uint32_t size);
Packet encode_lstat(std::uint32_t id, std::string_view path);
Packet encode_fstat(std::uint32_t id, std::string_view handle);
Packet encode_setstat(std::uint32_t id, std::string_view path, const Attributes& attrs);
Packet encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs);
Packet encode_opendir(std::uint32_t id, std::string_view path);
Packet encode_readdir(std::uint32_t id, std::string_view handle);
Packet encode_remove(std::uint32_t id, std::string_view path);
Packet encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs = {});
Packet encode_rmdir(std::uint32_t id, std::string_view path);
Packet encode_realpath(std::uint32_t id, std::string_view path);
Packet encode_stat(std::uint32_t id, std::string_view path);
Packet encode_rename(std::uint32_t id, std::string_view old_path, std::string_view new_path);
Packet encode_readlink(std::uint32_t id, std::string_view path);
// Creates link_path pointing at target_path. The draft sends the link's path first; OpenSSH's
// server reads the target first (`target_first`, from sftp::server_traits).
Packet encode_symlink(std::uint32_t id, std::string_view link_path, std::string_view target_path, bool target_first);
Packet encode_extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> payload = {});
// OpenSSH extensions, each to be used only when VERSION named it.
Packet encode_limits(std::uint32_t id);
Packet encode_posix_rename(std::uint32_t id, std::string_view old_path, std::string_view new_path);
Packet encode_statvfs(std::uint32_t id, std::string_view path);
Packet encode_hardlink(std::uint32_t id, std::string_view old_path, std::string_view new_path);
Packet encode_fsync(std::uint32_t id, std::string_view handle);

struct VersionReply {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;  // name, version text
    bool supports(std::string_view name, std::string_view version = "1") const;
};
struct StatusReply {
    std::uint32_t id = 0;
    std::uint32_t code = 0;
    std::string message;  // may be empty: old servers send only the code
    std::string language;
};
struct HandleReply {
    std::uint32_t id = 0;
    std::string handle;
};
struct DataReply {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
};
struct NameEntry {
    std::string name;       // raw bytes
    std::string long_name;  // the ls -l style line, raw bytes
    Attributes attrs;
    bool is_safe_segment = false;
};
struct NameReply {
    std::uint32_t id = 0;
    std::vector<NameEntry> entries;
};
struct AttrsReply {
    std::uint32_t id = 0;
    Attributes attrs;
};
struct ExtendedReply {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
};

using ServerPacket =
    std::variant<VersionReply, StatusReply, HandleReply, DataReply, NameReply, AttrsReply, ExtendedReply>;

// Decodes one packet body (type byte and payload, without the length field).
Result<ServerPacket> decode_server_packet(std::span<const std::uint8_t> body);

// The request id a reply answers; none for VERSION.
std::optional<std::uint32_t> reply_id(const ServerPacket& packet);

// The server's answer to INIT, which must be VERSION 3.
Result<VersionReply> accept_version(ServerPacket packet);

// Whether a name from the server is exactly one path segment: not "", "." or "..", no "/", no NUL.
bool is_safe_segment(std::string_view name);

// The reply to "limits@openssh.com"; 0 means no limit stated.
struct Limits {
    std::uint64_t max_packet_length = 0;
    std::uint64_t max_read_length = 0;
    std::uint64_t max_write_length = 0;
    std::uint64_t max_open_handles = 0;
};
Result<Limits> decode_limits_reply(std::span<const std::uint8_t> data);

// The reply to "statvfs@openssh.com".
struct StatVfs {
    std::uint64_t block_size = 0, fragment_size = 0, blocks = 0, blocks_free = 0, blocks_available = 0, files = 0,
                  files_free = 0, files_available = 0, fs_id = 0, flags = 0, name_max = 0;
};
Result<StatVfs> decode_statvfs_reply(std::span<const std::uint8_t> data);

// Cuts the incoming byte stream into packet bodies. A length over the limit (or zero) means the
// stream can no longer be trusted: the framer then stays failed.
class PacketFramer {
public:
    explicit PacketFramer(std::uint32_t max_length = kMaxPacketLength) : max_length_(max_length) {}

    void feed(std::span<const std::uint8_t> bytes);
    // Room for at least `size` more bytes, to read into directly; then commit what was read.
    std::span<std::uint8_t> prepare(std::size_t size);
    void commit(std::size_t size);

    // The next whole packet body, nothing while it is still partial, or the stream's error. The
    // view stays valid until the next call of feed() or prepare().
    Result<std::optional<std::span<const std::uint8_t>>> next();

    // The next whole packet decoded. A large DATA reply is gathered from the stream straight into
    // the reply's own bytes rather than through the buffer, sparing a copy of every byte read.
    // Not to be mixed with next().
    Result<std::optional<ServerPacket>> next_packet();

    // Bytes held, a DATA reply being gathered included.
    std::size_t buffered() const { return end_ - begin_ + (gathering_ ? gathering_->data.size() : 0); }

private:
    struct Gathering {
        std::uint32_t id = 0;
        std::size_t size = 0;  // the reply's data length
        std::vector<std::uint8_t> data;
    };
    // Starts gathering the DATA reply at the front of the buffer, when it is large and incomplete.
    void start_gathering();
    // Takes what the reply being gathered still lacks from `bytes`; answers how much it took.
    std::size_t gather(std::span<const std::uint8_t> bytes);

    std::uint32_t max_length_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::optional<std::string> error_;
    std::optional<Gathering> gathering_;
    std::optional<DataReply> gathered_;  // complete, not yet taken
};

}  // namespace quillora::sftp
