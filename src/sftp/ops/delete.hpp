// Remote deletion on an SSH session: one file or link over SFTP, a folder tree by a depth-first
// SFTP walk or first by one "rm -rf" on the server, each step under its own deadline, and the
// deletion id's cancellation seen at the walk's check points and by a 50 ms watcher.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/deletion_cancel.hpp"
#include "core/deletion_timings.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

struct SshSession;

// The remote command of the fast path. It watches its standard input, which ends when the channel
// closes, and then stops the removal: a caller that gave up (deadline or cancellation) leaves
// nothing deleting behind its back.
std::string fast_rm_command(std::string_view folder_path);

// A folder on an SSH session: a link is removed itself; else the fast path when asked, then the
// walk when the fast path did not do it.
awaitable<Status> delete_remote_command(bool use_fast_rm, std::string folder_path, SshSession& ssh, SftpSession& sftp,
                                        AppState& state, std::optional<std::string> deletion_id);

// The depth-first SFTP walk. Links inside are removed as links, never followed.
awaitable<Status> remove_remote_recursive(SftpSession& sftp, std::string path, AppState& state,
                                          std::optional<std::string> deletion_id);

// One file or link (SFTP REMOVE).
awaitable<Status> remove_remote_file(SftpSession& sftp, std::string path);

}  // namespace quillora
