// The FTP branch of `ssh_list_sessions` and `ssh_disconnect`. The FTP area defines these two; the
// weak defaults in ftp_hooks.cpp (no FTP sessions) stand until it does.
#pragma once
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "ssh/session_info.hpp"

namespace quillora {

// Every FTP session, in the map's order, protocol "ftps" or "ftp".
awaitable<std::vector<SessionInfo>> ftp_session_infos(AppState& state);

// Removes the FTP session from its map and closes it (QUIT on its connections, failures
// ignored); false when the id names no FTP session.
awaitable<bool> disconnect_ftp_session(AppState& state, const std::string& session_id);

}  // namespace quillora
