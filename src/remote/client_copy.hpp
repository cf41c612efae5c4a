// Copies within one SSH session's server: by the server's cp (sftp/ops/copy.hpp), or, where the
// server runs no commands, through this client over SFTP: files by the streamed copy of
// remote-to-remote transfers, folders walked, links made again as links, modes and times kept
// where the server takes them. A cancel-all stops a copy through the client.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

struct SshSession;

// The paths into `target_folder` (its folder form); fails with "Failed to copy remote files: {}".
awaitable<Status> copy_remote_paths_on_ssh(AppState& state, std::string session_id, std::shared_ptr<SshSession> ssh,
                                           std::vector<std::string> paths, std::string target_folder);

// `source` to `destination`, a path that names nothing yet; fails with "Failed to duplicate
// remote path: {}".
awaitable<Status> duplicate_remote_path_on_ssh(AppState& state, std::string session_id, std::shared_ptr<SshSession> ssh,
                                               std::string source, std::string destination);

}  // namespace quillora
