/*
 * Moves whole files between the server and memory or the local disk, with every request sent over
 * one SftpSession. Reads open a handle, let read_file_pipelined push pieces into a sink, and give
 * the handle back before they look at the outcome. Saves and uploads only describe the write, as a
 * RemoteFileWrite whose byte source can be started again, and leave the requests to
 * replace_remote_file or write_remote_file_in_place. Failures travel as text in a Result or
 * Status, so a timeout is recognised by comparing that text with sftp::kRequestTimedOut.
 */
#include "sftp/ops/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>

#include "sftp/ops/file_replace.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/protocol/file_reader.hpp"
#include "sftp/protocol/file_writer.hpp"

namespace quillora {

namespace {

namespace flags = sftp::open_flags;
// With kExclusive the server refuses a name that is already taken, so no file made after an
// existence check can be emptied by the OPEN.
constexpr std::uint32_t kCreateOnly = flags::kWrite | flags::kCreate | flags::kExclusive;

// The handle returned is the caller's to give back, through close_file or sftp::release_handle.
awaitable<Result<std::string>> open_file(SftpSession& session, std::string path, std::uint32_t open_flags,
                                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    // The request id is known only when the encoder is called, so the closure owns the path until
    // then.
    sftp::Encoder open = [path = std::move(path), open_flags](std::uint32_t id) {
        return sftp::encode_open(id, path, open_flags);
    };
    co_return sftp::expect_handle(co_await session.request(std::move(open), limit));
}

// False means only that no attributes came back: a refusal or a timeout looks the same as a
// missing file. With `follow_links` a dangling link counts as absent; without it the link itself
// counts as present.
awaitable<bool> path_exists(SftpSession& session, std::string path, bool follow_links) {
    sftp::Encoder stat = [path = std::move(path), follow_links](std::uint32_t id) {
        return follow_links ? sftp::encode_stat(id, path) : sftp::encode_lstat(id, path);
    };
    co_return sftp::expect_attrs(co_await session.request(std::move(stat), sftp_transfer::answer_limit())).has_value();
}

// Used where the status of the CLOSE decides the outcome; the reads give their handle to
// sftp::release_handle and await no status.
awaitable<Status> close_file(SftpSession& session, std::string handle) {
    sftp::Encoder close = [handle = std::move(handle)](std::uint32_t id) { return sftp::encode_close(id, handle); };
    co_return sftp::expect_ok(co_await session.request(std::move(close), sftp_transfer::answer_limit()));
}

// A one-off read of a whole file waits on its server as long as a transfer would.
sftp::ReadPipeline whole_file_reads() {
    sftp::ReadPipeline options;
    options.silence_limit = sftp_transfer::answer_limit();
    return options;
}

// Sole owner of the descriptor. A copy would close the same number twice, and by the second time
// it could belong to another open file.
class LocalFile {
public:
    // A failed open leaves fd_ negative, which is_open() reports and the destructor skips; errno
    // then still holds the reason for the caller's message.
    explicit LocalFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~LocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    bool is_open() const { return fd_ >= 0; }

    // The next bytes, at most room.size(); 0 at the end.
    Result<std::size_t> read(std::span<std::uint8_t> room) {
        for (;;) {
            // A short read is passed on as it is, since only 0 means the end. `room` must not be
            // empty, because a read of no bytes also returns 0. A signal that interrupts the read
            // before any data came is no error and the read is repeated.
            const ssize_t got = ::read(fd_, room.data(), room.size());
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return fail(std::strerror(errno));
        }
    }

private:
    int fd_;
};

constexpr RemoteWriteTexts kSaveTexts{"Failed to create/open remote file '{}': {}",
                                      "Failed to write content to remote file: {}", false,
                                      "Failed to close remote file '{}': {}"};
constexpr RemoteWriteTexts kUploadTexts{"Failed to create remote file '{}': {}", "Failed to stream file to '{}': {}",
                                        true, "Failed to close remote file '{}': {}"};

// The bytes from their start each time; `content` must outlive the write.
std::function<Result<sftp::WriteSource>()> content_source(std::span<const std::uint8_t> content) {
    return [content]() -> Result<sftp::WriteSource> {
        // The position sits behind a shared_ptr because std::function may copy the closure, and
        // all copies have to advance together. Each call of the outer function makes a new
        // counter, which is what lets a write start over from byte 0.
        auto taken = std::make_shared<std::size_t>(0);
        return [content, taken](std::span<std::uint8_t> room) -> Result<std::size_t> {
            // With 10 bytes of content and room for 4, the pieces are 4, 4, 2 and then 0, which
            // marks the end. *taken never passes content.size(), so the subtraction cannot wrap.
            const auto piece = content.subspan(*taken, std::min(room.size(), content.size() - *taken));
            std::copy(piece.begin(), piece.end(), room.begin());
            *taken += piece.size();
            return piece.size();
        };
    };
}

// The local file opened afresh each time, so nothing reaches the server when it cannot be read.
// Pieces as large as the server takes in one WRITE (the pipeline's default): on a relay of a
// large file, small ones cost more requests than the link can carry.
std::function<Result<sftp::WriteSource>()> local_file_source(std::filesystem::path local_path) {
    return [local_path = std::move(local_path)]() -> Result<sftp::WriteSource> {
        // Shared because std::function needs a copyable closure and LocalFile cannot be copied;
        // the descriptor closes when the last copy of the source goes.
        auto local = std::make_shared<LocalFile>(local_path);
        if (!local->is_open())
            return fail(fmt::format("Failed to open local file '{}': {}", local_path.string(), std::strerror(errno)));
        return [local](std::span<std::uint8_t> room) { return local->read(room); };
    };
}

}  // namespace

std::string remote_read_failure(std::string_view path, const std::string& error) {
    // The comparison is with the whole text, so `error` must arrive here without any prefix added.
    if (error == sftp::kRequestTimedOut) return fmt::format("Failed to read remote file: {} on '{}'", error, path);
    return fmt::format("Failed to read remote file: {}", error);
}

// "a\b/c.txt" is cut at its last separator and gives "a/b". Both a bare name and a file right
// under the root, such as "/c.txt", give an empty string, which callers take as no folder to make.
std::string remote_parent_folder(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    std::string parent(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut));
    std::replace(parent.begin(), parent.end(), '\\', '/');
    return parent;
}

awaitable<Result<std::string>> open_remote_for_upload(SftpSession& session, std::string remote_path,
                                                      std::optional<std::chrono::milliseconds> limit) {
    // The path is copied here, not moved, as the retry below needs it again.
    auto handle = co_await open_file(session, remote_path, flags::kReplace, limit);
    if (handle) co_return handle;
    co_return co_await reopen_remote_for_upload(session, std::move(remote_path), std::move(handle.error()), limit);
}

awaitable<Result<std::string>> reopen_remote_for_upload(SftpSession& session, std::string remote_path,
                                                        std::string initial,
                                                        std::optional<std::chrono::milliseconds> limit) {
    // A server that did not answer gets no folder request and no second OPEN.
    if (initial == sftp::kRequestTimedOut)
        co_return fail(fmt::format("Failed to create remote file '{}': {}", remote_path, initial));
    const std::string parent = remote_parent_folder(remote_path);
    // create_remote_dir reports nothing back; the second OPEN shows whether making the folder
    // helped.
    if (!parent.empty() && parent != "." && parent != "/") co_await create_remote_dir(session, parent, limit);
    auto handle = co_await open_file(session, remote_path, flags::kReplace, limit);
    if (!handle)
        co_return fail(fmt::format("Failed to create remote file '{}' (initial error: {}): {}", remote_path, initial,
                                   handle.error()));
    co_return handle;
}

awaitable<Result<std::vector<std::uint8_t>>> read_remote_file_bounded(SftpSession& session, std::string path,
                                                                      std::size_t limit, const char* too_large) {
    auto handle = co_await open_file(session, path, flags::kRead, sftp_transfer::answer_limit());
    if (!handle) co_return fail(fmt::format("Failed to open remote file '{}': {}", path, handle.error()));
    std::vector<std::uint8_t> data;
    sftp::ReadSink sink = [&data](std::span<const std::uint8_t> bytes) -> Status {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    };
    // One byte past the limit is enough to know the file is too large.
    auto read = co_await sftp::read_file_pipelined(session, *handle, 0, limit + 1, std::move(sink), whole_file_reads());
    // Given back before the checks below, so success, a failed read and an oversized file all let
    // go of the handle.
    sftp::release_handle(session, std::move(*handle));
    if (!read) co_return fail(remote_read_failure(path, read.error()));
    // With a limit of 100, up to 101 bytes are asked for: 100 received are returned, 101 fail. A
    // read error is reported first, whatever the size so far.
    if (data.size() > limit) co_return fail(too_large);
    co_return data;
}

awaitable<Status> write_remote_file(SftpSession& session, std::string path, std::span<const std::uint8_t> content) {
    // The source keeps a view of `content`, not a copy. `write` lives in this coroutine's frame,
    // so the reference passed on stays valid until the awaited write ends. make_parent is false: a
    // save does not create a missing folder.
    RemoteFileWrite write{std::move(path), content_source(content), false, kSaveTexts};
    co_return co_await replace_remote_file(session, write);
}

awaitable<Status> create_remote_file(SftpSession& session, std::string path, bool overwrite) {
    const auto exists = fmt::format("File '{}' already exists on remote server", path);
    // This check only gives the clearer message early; kCreateOnly is what protects an existing
    // file. It follows links, so a dangling one gets past it to the OPEN.
    if (!overwrite && co_await path_exists(session, path, true)) co_return fail(exists);
    auto handle =
        co_await open_file(session, path, overwrite ? flags::kReplace : kCreateOnly, sftp_transfer::answer_limit());
    if (!handle) {
        // The exclusive create also refuses what the check could not see: a dangling link, or a
        // file made in between.
        if (!overwrite && co_await path_exists(session, path, false)) co_return fail(exists);
        co_return fail(fmt::format("Failed to create remote file '{}': {}", path, handle.error()));
    }
    // Some servers make the file only at its CLOSE, or fail there: the answer waits for its status.
    if (auto closed = co_await close_file(session, std::move(*handle)); !closed)
        co_return fail(fmt::format("Failed to close remote file '{}': {}", path, closed.error()));
    co_return Status{};
}

awaitable<Status> upload_local_file_to_remote(SftpSession& session, std::filesystem::path local_path,
                                              std::string remote_path) {
    // Written in place, so a transfer that breaks off leaves the remote file short.
    RemoteFileWrite write{std::move(remote_path), local_file_source(std::move(local_path)), true, kUploadTexts};
    co_return co_await write_remote_file_in_place(session, write);
}

awaitable<Status> save_local_file_to_remote(SftpSession& session, std::filesystem::path local_path,
                                            std::string remote_path) {
    RemoteFileWrite write{std::move(remote_path), local_file_source(std::move(local_path)), true, kUploadTexts};
    co_return co_await replace_remote_file(session, write);
}

awaitable<Status> download_remote_file_to_local(SftpSession& session, std::string remote_path,
                                                std::filesystem::path local_path,
                                                std::function<void(std::uint64_t)> grew) {
    auto handle = co_await open_file(session, remote_path, flags::kRead, sftp_transfer::answer_limit());
    if (!handle) co_return fail(fmt::format("Failed to open remote file '{}': {}", remote_path, handle.error()));
    std::error_code ignored;
    // The error is dropped because a folder that is still missing makes the open below fail with
    // its own reason.
    std::filesystem::create_directories(local_path.parent_path(), ignored);
    // Opened only once the remote file is open, so a remote file that cannot be read does not
    // empty the local copy. O_NOFOLLOW refuses a link as the last component only, and the 0600
    // applies when this call creates the file.
    const int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Taken at once, since the calls that follow may overwrite errno.
        const std::string reason = std::strerror(errno);
        sftp::release_handle(session, std::move(*handle));
        co_return fail(fmt::format("Failed to create local file '{}': {}", local_path.string(), reason));
    }
    if (grew) grew(0);
    std::uint64_t written = 0;
    // The references point into this coroutine's frame, which outlives the awaited read.
    sftp::ReadSink sink = [fd, &grew, &written](std::span<const std::uint8_t> bytes) -> Status {
        // write() may take less than it is given: of 10 bytes it may accept 6, and the next round
        // sends the remaining 4 from offset 6.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return fail(std::strerror(errno));
            done += static_cast<std::size_t>(wrote);
        }
        // Counted only after the whole piece is in the file, so `grew` never announces bytes that
        // a reader could not find yet.
        written += bytes.size();
        if (grew) grew(written);
        return {};
    };
    auto read =
        co_await sftp::read_file_pipelined(session, *handle, 0, std::nullopt, std::move(sink), whole_file_reads());
    sftp::release_handle(session, std::move(*handle));
    // Writes go straight to the file: closing it is the flush.
    const bool closed = ::close(fd) == 0;
    const std::string close_reason = closed ? std::string() : std::strerror(errno);
    // A broken stream is reported ahead of a failed close. After either, the local file stays with
    // what was written.
    if (!read) co_return fail(fmt::format("Failed to stream remote file '{}': {}", remote_path, read.error()));
    if (!closed) co_return fail(fmt::format("Failed to flush local file '{}': {}", local_path.string(), close_reason));
    co_return Status{};
}

}  // namespace quillora
