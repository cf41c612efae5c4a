// One local file to or from a remote path, over whichever protocol the session speaks.
#pragma once
#include <filesystem>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

inline constexpr const char* kSessionGone = "Connection dropped or session closed";

// Streams the local file up; `kSessionGone` when the id names no session.
awaitable<Status> upload_file_to_session(AppState& state, std::string session_id, std::filesystem::path local_path,
                                         std::string remote_path);

// Copies the remote file into the local file (mode 0600); "Session '{}' not found" for an unknown id.
awaitable<Status> download_file_from_session(AppState& state, std::string session_id, std::string remote_path,
                                             std::filesystem::path local_path);

}  // namespace quillora
