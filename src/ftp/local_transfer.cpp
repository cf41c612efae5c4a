/*
 * Moves whole files between one FTP connection and the local disk in blocking functions, and wraps
 * these for coroutine callers. A download gives ftp_retrieve a sink that writes each piece to a
 * descriptor; an upload gives ftp_store a function that pulls pieces from the opened local file.
 * The run_ variants go through on_session_connection, the reconnecting ones through
 * ftp_whole_file_reconnecting. As an attempt may be repeated, each one opens its local file anew
 * and carries no position over from the one before.
 */
#include "ftp/local_transfer.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/paths.hpp"
#include "ftp/file_replace.hpp"
#include "ftp/local_file.hpp"
#include "ftp/ops.hpp"
#include "ftp/streams.hpp"
#include "ftp/transfer_stream.hpp"
#include "local/fs_util.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadDropped = "[ftp] Connection dropped during download_to_local_file, reconnecting...";
constexpr const char* kUploadDropped = "[ftp] Connection dropped during upload_from_local_file, reconnecting...";

// The local file's pieces through one buffer, the file opened now: a file that cannot be read
// fails before anything reaches the server.
FtpResult<FtpPieceSource> local_file_pieces(const fs::path& local_path, const LocalFileEnd& at_end = {}) {
    auto opened = local::open_for_reading(local_path);
    if (!opened)
        return ftp_fail(local_error(fmt::format("Failed to open local file '{}': {}", to_display_path(local_path),
                                                local::os_error_text(opened.error()))));
    // The returned function outlives this call, so it shares ownership of the descriptor and the
    // buffer. LocalFd cannot be copied itself; copies of the function would read on from one
    // common file offset.
    auto file = std::make_shared<LocalFd>(*opened);
    auto buffer = std::make_shared<std::vector<char>>(FTP_READ_BUFFER);
    // Each piece views the shared buffer and holds only until the next call, which overwrites it.
    // An empty piece is the end of the file.
    return [file, buffer, at_end, read = std::uint64_t{0}]() mutable -> FtpResult<std::string_view> {
        for (;;) {
            const ssize_t n = read_retrying(file->get(), buffer->data(), buffer->size());
            if (n < 0) return ftp_fail(local_error(system_text(errno)));
            // With at_end set, a read of 0 bytes is a question, not the end: after 10 bytes
            // at_end(10) answering true leads to another read, and at_end(15) answering false lets
            // the empty piece out. The loop does not pause, so any waiting happens inside at_end.
            if (n == 0 && at_end) {
                auto more = at_end(read);
                if (!more) return ftp_fail(local_error(std::move(more.error())));
                if (*more) continue;
            }
            read += static_cast<std::size_t>(n);
            return std::string_view(buffer->data(), static_cast<std::size_t>(n));
        }
    };
}

}  // namespace

FtpStatus ftp_download_to_local(FtpConnection& connection, const std::string& remote_path, const fs::path& local_path,
                                const LocalFileGrowth& grew) {
    // Checked before the open below, whose O_TRUNC would empty an existing local file for a
    // transfer that cannot start.
    if (!connection.client) return ftp_fail(closed_error());
    // A folder that could not be made shows in the open below, which reports it with the path.
    std::error_code ignored;
    fs::create_directories(local_path.parent_path(), ignored);
    LocalFd file(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return ftp_fail(local_error(
            fmt::format("Failed to create local file '{}': {}", to_display_path(local_path), system_text(errno))));
    // Told only once the file is truncated, so a follower starts its count over together with the
    // file.
    if (grew) grew(0);
    std::uint64_t written = 0;
    auto write = [&file, &grew, &written](std::string_view piece) -> FtpStatus {
        if (int error = write_fully(file.get(), piece.data(), piece.size()))
            return ftp_fail(local_error(system_text(error)));
        // Counted after the whole piece is written, so a follower is not told of bytes it cannot
        // read yet.
        written += piece.size();
        if (grew) grew(written);
        return {};
    };
    auto done = ftp_retrieve(connection, remote_path, write);
    if (!done) return ftp_fail(describe_stream_failure(done.error(), kFtpDownloadTexts, remote_path));
    // Closed by hand because the destructor would lose the errno, and some file systems report a
    // failed write only at close.
    if (int error = file.close())
        return ftp_fail(local_error(fmt::format("Failed to stream file '{}': {}", remote_path, system_text(error))));
    return {};
}

FtpStatus ftp_upload_from_local(FtpConnection& connection, const fs::path& local_path, const std::string& remote_path,
                                const LocalFileEnd& at_end) {
    if (!connection.client) return ftp_fail(closed_error());
    auto pieces = local_file_pieces(local_path, at_end);
    if (!pieces) return ftp_fail(pieces.error());
    // Comes after the local open, so an unreadable local file leaves no new folders on the server.
    ftp_make_parent_dirs(connection, remote_path);
    auto done = ftp_store(connection, remote_path, *pieces);
    if (!done) return ftp_fail(describe_stream_failure(done.error(), kFtpUploadTexts, remote_path));
    return {};
}

awaitable<FtpStatus> run_ftp_download(const FtpSession& session, std::string remote_path, std::string local_path) {
    auto download = [remote = std::move(remote_path), local = fs::path(std::move(local_path))](FtpConnection& c) {
        return ftp_download_to_local(c, remote, local);
    };
    co_return co_await on_session_connection(session, std::move(download));
}

awaitable<FtpStatus> run_ftp_upload(const FtpSession& session, std::string local_path, std::string remote_path) {
    auto upload = [local = fs::path(std::move(local_path)), remote = std::move(remote_path)](FtpConnection& c) {
        return ftp_upload_from_local(c, local, remote);
    };
    co_return co_await on_session_connection(session, std::move(upload));
}

awaitable<Status> ftp_download_reconnecting(const FtpSession& session, const std::string& remote_path,
                                            const std::string& local_path, LocalFileGrowth grew) {
    auto download = [remote = remote_path, local = fs::path(local_path), grew = std::move(grew)](FtpConnection& c) {
        return ftp_download_to_local(c, remote, local, grew);
    };
    co_return plain_status(co_await ftp_whole_file_reconnecting(session, kDownloadDropped, download));
}

awaitable<Status> ftp_upload_reconnecting(const FtpSession& session, const std::string& local_path,
                                          const std::string& remote_path, LocalFileEnd at_end) {
    // A second try opens the file again, so at_end is then asked with counts that start from zero.
    auto upload = [local = fs::path(local_path), remote = remote_path, at_end = std::move(at_end)](FtpConnection& c) {
        return ftp_upload_from_local(c, local, remote, at_end);
    };
    co_return plain_status(co_await ftp_whole_file_reconnecting(session, kUploadDropped, upload));
}

awaitable<Status> ftp_save_local_file_reconnecting(const FtpSession& session, const std::string& local_path,
                                                   const std::string& remote_path) {
    // A function that opens the file, not an opened source: each call yields pieces from the first
    // byte.
    auto pieces = [local = fs::path(local_path)] { return local_file_pieces(local); };
    const FtpFileWrite write{remote_path, pieces, true, kFtpUploadTexts, replace_siblings(remote_path)};
    auto save = [write](FtpConnection& c) {
        // The lambda declares no return type, so the failure is spelled as FtpStatus to match the
        // other return.
        if (!c.client) return FtpStatus(ftp_fail(closed_error()));
        return ftp_replace_file(c, write);
    };
    co_return plain_status(co_await ftp_whole_file_reconnecting(session, kUploadDropped, save));
}

}  // namespace quillora
