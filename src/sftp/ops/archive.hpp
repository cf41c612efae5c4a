// Archives on the server of an SSH session: one shell line per call, the tool chosen by the
// archive's name with fallbacks chained in the same line; the exit status of the line decides.
#pragma once
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

struct SshSession;

struct RemoteArchiveTimings {
    std::chrono::milliseconds command_limit{300'000};  // the whole shell line; tests shorten it
};
RemoteArchiveTimings& remote_archive_timings();

// Where an archive unpacks when no target is given: its folder ("/" for one at the root), "."
// when it names none. "/" and "\" both separate.
std::string archive_folder(std::string_view archive_path);

// The shell lines from the commands' arguments: paths and names trimmed, a blank target or parent
// folder defaulted; the tool follows the archive name's ending as received.
std::string remote_extract_command(std::string_view archive_path, const std::optional<std::string>& target_dir);
std::string remote_compress_command(std::string_view parent_dir, std::span<const std::string> items,
                                    std::string_view archive_name);

// Answer the success text, or the failure (the server's output when it wrote any).
awaitable<Result<std::string>> extract_remote_archive(const SshSession& ssh, std::string archive_path,
                                                      std::optional<std::string> target_dir);
awaitable<Result<std::string>> compress_remote_archive(const SshSession& ssh, std::string parent_dir,
                                                       std::vector<std::string> items, std::string archive_name);

}  // namespace quillora
