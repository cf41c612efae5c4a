// The git status of a folder on the server of an SSH session: one shell line, its output read for
// at most 4 s and used as far as it came.
#pragma once
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "local/git_status.hpp"

namespace quillora {

struct SshSession;

inline constexpr std::string_view kGitSeparator = "---QUILLORA_GIT_SEPARATOR---";

std::string remote_git_status_command(std::string_view path);

// The line's output: top folder and branch, the separator, the porcelain status. When the
// deadline `cut` it short, its unfinished last line is not read.
GitStatus parse_remote_git_output(std::string_view output, bool cut);

// Never fails: a session that cannot run the line answers the not-a-repository status.
awaitable<GitStatus> remote_git_status(const SshSession& ssh, std::string path);

}  // namespace quillora
