/*
 * Finds the session an id names and wraps it in the engine for its protocol. FTP sessions are
 * looked up first, SSH ones only when none matches, so a resolved RemoteSession has just one of
 * its two pointers set.
 */
#include "remote/remote_session.hpp"

#include "ftp/remote_files.hpp"
#include "remote/client_copy.hpp"
#include "sftp/remote_files.hpp"

namespace quillora {

awaitable<Result<RemoteSession>> resolve_remote_session(AppState& state, const std::string& id) {
    if (auto ftp = co_await state.get_ftp_session(id)) co_return RemoteSession{std::move(ftp), nullptr};
    if (auto ssh = co_await state.get_ssh_session(id)) co_return RemoteSession{nullptr, std::move(ssh)};
    co_return fail(session_not_found(id));
}

std::unique_ptr<RemoteFiles> remote_files_of(RemoteSession session) {
    if (session.ftp) return ftp_remote_files(std::move(session.ftp));
    // Reached only with ftp null, so ssh must be set. The SFTP engine gets the two copy functions
    // passed in.
    return sftp_remote_files(std::move(session.ssh), {copy_remote_paths_on_ssh, duplicate_remote_path_on_ssh});
}

awaitable<Result<std::unique_ptr<RemoteFiles>>> resolve_remote_files(AppState& state, const std::string& id) {
    auto session = co_await resolve_remote_session(state, id);
    if (!session) co_return fail(std::move(session.error()));
    co_return remote_files_of(std::move(*session));
}

}  // namespace quillora
