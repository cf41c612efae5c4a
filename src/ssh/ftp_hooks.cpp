/*
 * Lets the program link with weak defaults, which ordinary definitions of the same functions
 * override.
 */
#include "ssh/ftp_hooks.hpp"

namespace quillora {

__attribute__((weak)) awaitable<std::vector<SessionInfo>> ftp_session_infos(AppState&) { co_return std::vector<SessionInfo>{}; }

__attribute__((weak)) awaitable<bool> disconnect_ftp_session(AppState&, const std::string&) { co_return false; }

}  // namespace quillora
