/*
 * Moves one whole file between the local disk and the session an id names. An upload is left to
 * the RemoteFiles engine, which hides the protocol. A download chooses the protocol here, FTP
 * first and then SSH, and only the FTP branch prepares the local file through create_private_file.
 */
#include "remote/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "ftp/local_transfer.hpp"
#include "remote/remote_session.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/sessions.hpp"

namespace quillora {

namespace {

// The FTP download writes into the file as it finds it, so it is made private first.
Status create_private_file(const std::filesystem::path& path) {
    // The mode given to open counts only for a file it creates, so fchmod is needed to make an
    // existing one private too. O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // Read before the close, which may overwrite errno.
        const std::string text = std::generic_category().message(errno);
        if (fd >= 0) ::close(fd);
        return fail(fmt::format("Failed to create local file '{}': {}", to_display_path(path), text));
    }
    ::close(fd);
    return {};
}

}  // namespace

awaitable<Status> upload_file_to_session(AppState& state, std::string session_id, std::filesystem::path local_path,
                                         std::string remote_path) {
    auto files = co_await resolve_remote_files(state, session_id);
    if (!files) co_return fail(kSessionGone);
    co_return co_await (*files)->upload_local_file(std::move(local_path), std::move(remote_path), std::nullopt);
}

awaitable<Status> download_file_from_session(AppState& state, std::string session_id, std::string remote_path,
                                             std::filesystem::path local_path) {
    if (auto ftp = co_await state.get_ftp_session(session_id)) {
        // Has to succeed before the first byte arrives; otherwise nothing is fetched.
        if (auto created = create_private_file(local_path); !created) co_return created;
        co_return co_await ftp_download_reconnecting(*ftp, remote_path, local_path.string());
    }
    auto ssh = co_await state.get_ssh_session(session_id);
    if (!ssh) co_return fail(session_not_found(session_id));
    auto sftp = co_await primary_sftp(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await download_remote_file_to_local(**sftp, std::move(remote_path), std::move(local_path));
}

}  // namespace quillora
