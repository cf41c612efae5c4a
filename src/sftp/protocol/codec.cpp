/*
 * Turns SFTP requests into bytes and the server's byte stream back into typed replies. Writer
 * builds each request behind a length field that is filled in last, while Reader checks every
 * field against the bytes that remain, so a short packet becomes an error. Incoming bytes enter
 * PacketFramer through feed(), or through prepare() and commit(), and leave through next_packet(),
 * which hands whole bodies to decode_server_packet(). Large DATA replies take a second path that
 * skips the decoder: the framer collects their bytes directly, and the two paths share the
 * buffer's begin_ and end_ positions.
 */
#include "sftp/protocol/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ssh/wire.hpp"

namespace quillora::sftp {

namespace {

constexpr std::uint32_t kAttrSize = 0x00000001;
constexpr std::uint32_t kAttrOwner = 0x00000002;
constexpr std::uint32_t kAttrPermissions = 0x00000004;
constexpr std::uint32_t kAttrTimes = 0x00000008;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// Selects the file-type bits of st_mode: 0100644 & 0170000 gives 0100000, a regular file with the
// permission bits gone.
constexpr std::uint32_t kFileTypeMask = 0170000;

std::string malformed(std::string_view what) { return fmt::format("malformed SFTP {} packet", what); }

// Builds one packet by chained calls. The first four bytes are held open for the length, which
// finish() fills in; finish() also moves the buffer out, so a Writer makes a single packet.
class Writer {
public:
    Writer(PacketType type, std::optional<std::uint32_t> id) {
        out_.reserve(64);
        out_.resize(4);
        out_.push_back(static_cast<std::uint8_t>(type));
        // INIT has no request id: its version number stands directly after the type byte.
        if (id) u32(*id);
    }
    Writer& u32(std::uint32_t v) {
        wire::append_u32(out_, v);
        return *this;
    }
    Writer& u64(std::uint64_t v) {
        wire::append_u64(out_, v);
        return *this;
    }
    Writer& bytes(std::span<const std::uint8_t> data) {
        wire::append_string(out_, data);
        return *this;
    }
    Writer& string(std::string_view s) { return bytes(wire::as_bytes(s)); }
    Writer& attrs(const Attributes& a) {
        // The flags tell the receiver which fields follow, so they must match the writes below
        // exactly, and the fields must go out in this order. Attributes with nothing set become
        // four zero bytes.
        std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.owner ? kAttrOwner : 0) |
                              (a.permissions ? kAttrPermissions : 0) | (a.times ? kAttrTimes : 0) |
                              (a.extended.empty() ? 0 : kAttrExtended);
        u32(flags);
        if (a.size) u64(*a.size);
        if (a.owner) u32(a.owner->uid).u32(a.owner->gid);
        if (a.permissions) u32(*a.permissions);
        if (a.times) u32(a.times->atime).u32(a.times->mtime);
        if (!a.extended.empty()) {
            u32(static_cast<std::uint32_t>(a.extended.size()));
            for (const auto& [name, value] : a.extended) string(name).string(value);
        }
        return *this;
    }
    Writer& raw(std::span<const std::uint8_t> data) {
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    // Counts from the bytes already written, so that a large payload added afterwards does not
    // make the buffer grow again and copy itself.
    Writer& reserve(std::size_t more) {
        out_.reserve(out_.size() + more);
        return *this;
    }
    Packet finish() {
        // The length leaves out its own four bytes. A CLOSE with a 4-byte handle takes 4 + 1 + 4 +
        // 4 + 4 = 17 bytes and states 13.
        wire::put_u32(out_.data(), static_cast<std::uint32_t>(out_.size() - 4));
        return std::move(out_);
    }

private:
    Packet out_;
};

// The wire reader, with the fields of SFTP packets.
class Reader : public wire::Reader {
public:
    using wire::Reader::Reader;
    using wire::Reader::string;
    bool string(std::string& out) { return text(out); }
    bool bytes(std::vector<std::uint8_t>& out) {
        std::span<const std::uint8_t> v;
        if (!string(v)) return false;
        out.assign(v.begin(), v.end());
        return true;
    }
    // Reads the fields in the order Writer::attrs writes them. On false, `a` may already hold the
    // fields read before the data ran out, so callers drop the whole reply.
    bool attrs(Attributes& a) {
        std::uint32_t flags = 0;
        if (!u32(flags)) return false;
        // Bits version 3 does not define carry no data there, so they are passed over.
        if (flags & kAttrSize) {
            std::uint64_t size = 0;
            if (!u64(size)) return false;
            a.size = size;
        }
        if (flags & kAttrOwner) {
            Attributes::Owner owner;
            if (!u32(owner.uid) || !u32(owner.gid)) return false;
            a.owner = owner;
        }
        if (flags & kAttrPermissions) {
            std::uint32_t permissions = 0;
            if (!u32(permissions)) return false;
            a.permissions = permissions;
        }
        if (flags & kAttrTimes) {
            Attributes::Times times;
            if (!u32(times.atime) || !u32(times.mtime)) return false;
            a.times = times;
        }
        if (flags & kAttrExtended) {
            std::uint32_t count = 0;
            // Each pair takes at least 8 bytes: a count beyond that is a lie, refused before reserving.
            if (!u32(count) || count > remaining() / 8) return false;
            a.extended.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string name, value;
                if (!string(name) || !string(value)) return false;
                a.extended.emplace_back(std::move(name), std::move(value));
            }
        }
        return true;
    }
};

// Serves requests whose payload is one string. A handle is encoded just like a path, so CLOSE,
// FSTAT and READDIR use it too.
Packet path_request(PacketType type, std::uint32_t id, std::string_view path) {
    return Writer(type, id).string(path).finish();
}

Packet extended(std::uint32_t id, std::string_view name, std::initializer_list<std::string_view> fields) {
    Writer w(PacketType::Extended, id);
    w.string(name);
    for (std::string_view field : fields) w.string(field);
    return w.finish();
}

Result<ServerPacket> decode_version(Reader& r) {
    VersionReply v;
    if (!r.u32(v.version)) return fail(malformed("VERSION"));
    // The extension pairs have no count before them; they run to the end of the body. A name
    // without its data therefore makes the whole packet malformed.
    while (r.remaining() > 0) {
        std::string name, data;
        if (!r.string(name) || !r.string(data)) return fail(malformed("VERSION"));
        v.extensions.emplace_back(std::move(name), std::move(data));
    }
    return v;
}

Result<ServerPacket> decode_status(Reader& r) {
    StatusReply s;
    if (!r.u32(s.id) || !r.u32(s.code)) return fail(malformed("STATUS"));
    // The message and language tag may be missing altogether (old servers).
    if (r.remaining() > 0 && !r.string(s.message)) return fail(malformed("STATUS"));
    if (r.remaining() > 0 && !r.string(s.language)) return fail(malformed("STATUS"));
    return s;
}

Result<ServerPacket> decode_name(Reader& r) {
    NameReply n;
    std::uint32_t count = 0;
    // An entry takes at least 12 bytes (two empty strings and the attribute flags).
    if (!r.u32(n.id) || !r.u32(count) || count > r.remaining() / 12) return fail(malformed("NAME"));
    n.entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        if (!r.string(e.name) || !r.string(e.long_name) || !r.attrs(e.attrs)) return fail(malformed("NAME"));
        // An entry such as "." or ".." is kept and merely marked, so code that builds local paths
        // has to look at the flag.
        e.is_safe_segment = is_safe_segment(e.name);
        n.entries.push_back(std::move(e));
    }
    return n;
}

}  // namespace

std::string_view status_message(std::uint32_t code) {
    // The enum has a fixed 32-bit base, so casting any code from the server is well defined; one
    // without a case falls through to the text at the end.
    switch (static_cast<StatusCode>(code)) {
        case StatusCode::Ok: return "Success";
        case StatusCode::Eof: return "End of file";
        case StatusCode::NoSuchFile: return "No such file";
        case StatusCode::PermissionDenied: return "Permission denied";
        case StatusCode::Failure: return "Failure";
        case StatusCode::BadMessage: return "Bad message";
        case StatusCode::NoConnection: return "No connection";
        case StatusCode::ConnectionLost: return "Connection lost";
        case StatusCode::OpUnsupported: return "Operation unsupported";
    }
    return "Unknown status";
}

// Without permissions in the attributes, this and the two tests below all answer false, so false
// can also mean that the server did not tell the type.
bool Attributes::is_dir() const { return permissions && (*permissions & kFileTypeMask) == 0040000; }
bool Attributes::is_symlink() const { return permissions && (*permissions & kFileTypeMask) == 0120000; }
bool Attributes::is_regular() const { return permissions && (*permissions & kFileTypeMask) == 0100000; }

Packet encode_init(std::uint32_t version) { return Writer(PacketType::Init, std::nullopt).u32(version).finish(); }

Packet encode_open(std::uint32_t id, std::string_view path, std::uint32_t flags, const Attributes& attrs) {
    return Writer(PacketType::Open, id).string(path).u32(flags).attrs(attrs).finish();
}
Packet encode_close(std::uint32_t id, std::string_view handle) { return path_request(PacketType::Close, id, handle); }
Packet encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length) {
    return Writer(PacketType::Read, id).string(handle).u64(offset).u32(length).finish();
}
Packet encode_write(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                    std::span<const std::uint8_t> data) {
    // The 16 spare bytes are the handle's length (4), the offset (8) and the data's length (4), so
    // the packet is built without a second allocation once the reserve is made.
    return Writer(PacketType::Write, id)
        .reserve(handle.size() + data.size() + 16)
        .string(handle)
        .u64(offset)
        .bytes(data)
        .finish();
}
namespace {
using wire::get_u32;
using wire::put_u32;
// Where a WRITE's data begins: length, type, id, the handle's length and the handle, offset and
// the data's length come before it.
std::size_t write_data_at(const Packet& packet) { return 13 + std::size_t(get_u32(packet.data() + 9)) + 12; }
}  // namespace

// The data length is written by hand and the zero-filled room is added after finish(), so the
// packet length has to be set again. With a 4-byte handle and size 100, the data begins at 13 + 4
// + 12 = 29, the packet has 129 bytes and its length field says 125. The id stays 0 until
// renumber_request().
Packet encode_write_room(std::string_view handle, std::uint64_t offset, std::uint32_t size) {
    Packet packet =
        Writer(PacketType::Write, 0).reserve(handle.size() + size + 16).string(handle).u64(offset).u32(size).finish();
    packet.resize(packet.size() + size);
    put_u32(packet.data(), static_cast<std::uint32_t>(packet.size() - 4));
    return packet;
}

std::span<std::uint8_t> write_room(Packet& packet) { return std::span(packet).subspan(write_data_at(packet)); }

// Can shorten but not lengthen: a size at or above the present room changes nothing. Both length
// fields must follow the cut. Trimming 100 bytes to 40 behind a 4-byte handle leaves 69 bytes, a
// data length of 40 and a packet length of 65.
void trim_write(Packet& packet, std::uint32_t size) {
    const std::size_t at = write_data_at(packet);
    if (size >= packet.size() - at) return;
    packet.resize(at + size);
    put_u32(packet.data() + at - 4, size);
    put_u32(packet.data(), static_cast<std::uint32_t>(packet.size() - 4));
}

void renumber_request(Packet& packet, std::uint32_t id) {
    // length (4) and type (1) come before the id
    if (packet.size() < 9) return;
    // Fits requests that carry an id. In an INIT packet these same four bytes hold the version,
    // which would be overwritten.
    put_u32(packet.data() + 5, id);
}
Packet encode_lstat(std::uint32_t id, std::string_view path) { return path_request(PacketType::Lstat, id, path); }
Packet encode_fstat(std::uint32_t id, std::string_view handle) { return path_request(PacketType::Fstat, id, handle); }
Packet encode_setstat(std::uint32_t id, std::string_view path, const Attributes& attrs) {
    return Writer(PacketType::Setstat, id).string(path).attrs(attrs).finish();
}
Packet encode_fsetstat(std::uint32_t id, std::string_view handle, const Attributes& attrs) {
    return Writer(PacketType::Fsetstat, id).string(handle).attrs(attrs).finish();
}
Packet encode_opendir(std::uint32_t id, std::string_view path) { return path_request(PacketType::Opendir, id, path); }
Packet encode_readdir(std::uint32_t id, std::string_view handle) {
    return path_request(PacketType::Readdir, id, handle);
}
Packet encode_remove(std::uint32_t id, std::string_view path) { return path_request(PacketType::Remove, id, path); }
Packet encode_mkdir(std::uint32_t id, std::string_view path, const Attributes& attrs) {
    return Writer(PacketType::Mkdir, id).string(path).attrs(attrs).finish();
}
Packet encode_rmdir(std::uint32_t id, std::string_view path) { return path_request(PacketType::Rmdir, id, path); }
Packet encode_realpath(std::uint32_t id, std::string_view path) { return path_request(PacketType::Realpath, id, path); }
Packet encode_stat(std::uint32_t id, std::string_view path) { return path_request(PacketType::Stat, id, path); }
Packet encode_rename(std::uint32_t id, std::string_view old_path, std::string_view new_path) {
    return Writer(PacketType::Rename, id).string(old_path).string(new_path).finish();
}
Packet encode_readlink(std::uint32_t id, std::string_view path) { return path_request(PacketType::Readlink, id, path); }
// Nothing in the packet says which path comes first, so a wrong `target_first` makes the server
// swap the link and its target.
Packet encode_symlink(std::uint32_t id, std::string_view link_path, std::string_view target_path, bool target_first) {
    if (target_first) return Writer(PacketType::Symlink, id).string(target_path).string(link_path).finish();
    return Writer(PacketType::Symlink, id).string(link_path).string(target_path).finish();
}
// The payload goes in as it is, with no length before it, so the caller must already have encoded
// its fields. The helper extended() instead writes each field as a string with its length.
Packet encode_extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> payload) {
    return Writer(PacketType::Extended, id).string(name).raw(payload).finish();
}
Packet encode_limits(std::uint32_t id) { return extended(id, "limits@openssh.com", {}); }
Packet encode_posix_rename(std::uint32_t id, std::string_view old_path, std::string_view new_path) {
    return extended(id, "posix-rename@openssh.com", {old_path, new_path});
}
Packet encode_statvfs(std::uint32_t id, std::string_view path) { return extended(id, "statvfs@openssh.com", {path}); }
Packet encode_hardlink(std::uint32_t id, std::string_view old_path, std::string_view new_path) {
    return extended(id, "hardlink@openssh.com", {old_path, new_path});
}
Packet encode_fsync(std::uint32_t id, std::string_view handle) { return extended(id, "fsync@openssh.com", {handle}); }

// Both texts must match exactly: an extension announced with version "2" does not count as
// supported when "1" is asked for.
bool VersionReply::supports(std::string_view name, std::string_view version) const {
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const auto& e) { return e.first == name && e.second == version; });
}

// The type byte picks the decoder, and the Reader starts behind it. The replies own copies of
// their strings and bytes, so they may outlive `body`, which for next_packet() is a view into the
// framer's buffer.
Result<ServerPacket> decode_server_packet(std::span<const std::uint8_t> body) {
    if (body.empty()) return fail("empty SFTP packet");
    Reader r(body.subspan(1));
    switch (static_cast<PacketType>(body[0])) {
        case PacketType::Version: return decode_version(r);
        case PacketType::Status: return decode_status(r);
        case PacketType::Handle: {
            HandleReply h;
            if (!r.u32(h.id) || !r.string(h.handle) || h.handle.size() > kMaxHandleLength)
                return fail(malformed("HANDLE"));
            return h;
        }
        case PacketType::Data: {
            DataReply d;
            if (!r.u32(d.id) || !r.bytes(d.data)) return fail(malformed("DATA"));
            return d;
        }
        case PacketType::Name: return decode_name(r);
        case PacketType::Attrs: {
            AttrsReply a;
            if (!r.u32(a.id) || !r.attrs(a.attrs)) return fail(malformed("ATTRS"));
            return a;
        }
        case PacketType::ExtendedReply: {
            ExtendedReply e;
            if (!r.u32(e.id)) return fail(malformed("EXTENDED_REPLY"));
            // The layout depends on the extended request that was sent, which is not known here.
            // The bytes are kept raw for the caller to pass to decode_limits_reply() or
            // decode_statvfs_reply().
            auto rest = r.rest();
            e.data.assign(rest.begin(), rest.end());
            return e;
        }
        default: return fail(fmt::format("unexpected SFTP packet type {}", body[0]));
    }
}

std::optional<std::uint32_t> reply_id(const ServerPacket& packet) {
    return std::visit(
        [](const auto& p) -> std::optional<std::uint32_t> {
            // The branch must be chosen at compile time, as VersionReply has no `id` member and
            // p.id would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, VersionReply>)
                return std::nullopt;
            else
                return p.id;
        },
        packet);
}

Result<VersionReply> accept_version(ServerPacket packet) {
    auto* version = std::get_if<VersionReply>(&packet);
    if (!version) return fail("the server did not answer with its SFTP version");
    if (version->version != kProtocolVersion)
        return fail(fmt::format("the server speaks SFTP version {}, not {}", version->version, kProtocolVersion));
    return std::move(*version);
}

bool is_safe_segment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<Limits> decode_limits_reply(std::span<const std::uint8_t> data) {
    Reader r(data);
    Limits l;
    if (!r.u64(l.max_packet_length) || !r.u64(l.max_read_length) || !r.u64(l.max_write_length) ||
        !r.u64(l.max_open_handles))
        return fail("malformed SFTP limits reply");
    return l;
}

Result<StatVfs> decode_statvfs_reply(std::span<const std::uint8_t> data) {
    Reader r(data);
    StatVfs s;
    // The order of this list is the order on the wire. Eleven 64-bit numbers are read, so fewer
    // than 88 bytes is an error.
    for (std::uint64_t* field : {&s.block_size, &s.fragment_size, &s.blocks, &s.blocks_free, &s.blocks_available,
                                 &s.files, &s.files_free, &s.files_available, &s.fs_id, &s.flags, &s.name_max})
        if (!r.u64(*field)) return fail("malformed SFTP statvfs reply");
    return s;
}

void PacketFramer::feed(std::span<const std::uint8_t> bytes) {
    // A reply being gathered takes its share first, since its bytes come earlier in the stream.
    // What is left over belongs to the next packet and goes into the buffer.
    bytes = bytes.subspan(gather(bytes));
    if (bytes.empty()) return;
    std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// Unread bytes lie in [begin_, end_), and the vector's size beyond end_ is free room. Moving the
// tail is tried before growing: with 100 bytes, begin_ 80, end_ 90 and 50 wanted, the 10 unread
// bytes move to the front and leave room for 90. The span returned can be larger than asked for.
std::span<std::uint8_t> PacketFramer::prepare(std::size_t size) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buffer_.size() - end_ < size && begin_ > 0) {
        // Only the unread tail moves: at most one partial packet.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() - end_ < size) buffer_.resize(std::max(end_ + size, buffer_.size() * 2));
    return {buffer_.data() + end_, buffer_.size() - end_};
}

// Caps the count at the buffer's end. While a reply is being gathered, the bytes just read pass
// from the buffer into it, and begin_ moves over the part taken.
void PacketFramer::commit(std::size_t size) {
    end_ = std::min(end_ + size, buffer_.size());
    if (gathering_) begin_ += gather({buffer_.data() + begin_, end_ - begin_});
}

Result<std::optional<std::span<const std::uint8_t>>> PacketFramer::next() {
    if (error_) return fail(*error_);
    if (buffered() < 4) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + begin_;
    std::uint32_t length = get_u32(p);
    // The length is checked as soon as its four bytes are there, before waiting for the body, so
    // an oversized claim cannot make the buffer grow. The error is stored, and each later call
    // returns it again.
    if (length == 0)
        error_ = "empty SFTP packet";
    else if (length > max_length_)
        error_ = fmt::format("SFTP packet of {} bytes exceeds the limit of {} bytes", length, max_length_);
    if (error_) return fail(*error_);
    if (buffered() - 4 < length) return std::nullopt;
    std::span<const std::uint8_t> body(p + 4, length);
    // Moves past the packet without touching its bytes, which is why `body` can still be read
    // after this.
    begin_ += 4 + std::size_t(length);
    return body;
}

namespace {
// Below this a DATA reply goes through the buffer like any other packet.
constexpr std::uint32_t kGatherFrom = 4096;
// Length, type, id and the data's length come before a DATA reply's bytes.
constexpr std::size_t kDataHeader = 13;
}  // namespace

// Called once next() has found the front packet incomplete, so the length has already passed the
// limit check and the reserve below stays within it.
void PacketFramer::start_gathering() {
    if (error_ || gathering_ || buffered() < kDataHeader) return;
    const std::uint8_t* p = buffer_.data() + begin_;
    const std::uint32_t length = get_u32(p);
    // The packet length must equal this size plus 9, for type, id and data length: 32768 data
    // bytes give 32777. The sum is made in 64 bits so that a huge size cannot wrap round and
    // match.
    const std::uint32_t size = get_u32(p + 9);
    // Anything odd goes the ordinary way, to the decoder's checks.
    if (p[4] != static_cast<std::uint8_t>(PacketType::Data) || size < kGatherFrom || std::uint64_t(size) + 9 != length)
        return;
    Gathering gathering{get_u32(p + 5), size, {}};
    gathering.data.reserve(size);
    gathering_ = std::move(gathering);
    // The header is skipped first, then the data already buffered is moved over. With 4109 bytes
    // held of a 32768-byte reply, 13 are header, 4096 are copied and 28672 are still to come. The
    // buffer is then empty, so the next bytes committed belong to this reply.
    begin_ += kDataHeader;
    begin_ += gather({buffer_.data() + begin_, end_ - begin_});
}

std::size_t PacketFramer::gather(std::span<const std::uint8_t> bytes) {
    if (!gathering_) return 0;
    auto& data = gathering_->data;
    // Takes no more than the reply lacks; bytes beyond that start the next packet and stay with
    // the caller, who advances by the count returned.
    const auto part = bytes.first(std::min(bytes.size(), gathering_->size - data.size()));
    data.insert(data.end(), part.begin(), part.end());
    if (data.size() == gathering_->size) {
        // The finished reply waits here for next_packet(). Its id and data are taken before the
        // reset, which destroys their source.
        gathered_ = DataReply{gathering_->id, std::move(data)};
        gathering_.reset();
    }
    return part.size();
}

Result<std::optional<ServerPacket>> PacketFramer::next_packet() {
    // A gathered reply came before anything now in the buffer, so it goes out first to keep the
    // replies in stream order.
    if (gathered_) {
        ServerPacket reply = std::move(*gathered_);
        gathered_.reset();
        return reply;
    }
    // The stream is in the middle of a reply's data here; next() would read those bytes as a
    // packet length.
    if (gathering_) return std::nullopt;
    auto body = next();
    if (!body) return fail(body.error());
    if (!*body) {
        start_gathering();
        return std::nullopt;
    }
    // next() has already stepped past this packet, so a decoding error does not set error_ and a
    // later call goes on with the following packet. A bad length, in contrast, stops the framer
    // for good.
    auto packet = decode_server_packet(**body);
    if (!packet) return fail(packet.error());
    return std::move(*packet);
}

}  // namespace quillora::sftp
