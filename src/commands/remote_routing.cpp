/*
 * Turns a session id into a RemoteSession; the SSH lookup runs only after the FTP one finds
 * nothing, so an id known to both yields FTP.
 */
#include "commands/remote_routing.hpp"

namespace quillora {

awaitable<Result<RemoteSession>> resolve_remote_session(AppState& state, const std::string& id) {
    if (auto ftp = co_await state.get_ftp_session(id)) co_return RemoteSession{std::move(ftp), nullptr};
    if (auto ssh = co_await state.get_ssh_session(id)) co_return RemoteSession{nullptr, std::move(ssh)};
    co_return fail(session_not_found(id));
}

}  // namespace quillora
