/*
 * Builds cp command lines, runs them on the server over SSH and sorts each outcome into done, left
 * to the client, or failed. A list copy and a duplicate differ in their command and error prefix
 * but share the time limit and copy_outcome. The search for a free name is a separate step over
 * SFTP that creates nothing.
 */
#include "sftp/ops/copy.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "sftp/ops/common.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {

namespace {

constexpr std::chrono::seconds kCopyLimit{120};
constexpr unsigned kMostNumberedNames = 9'999;
constexpr std::chrono::seconds kNameProbeLimit{15};

// What the cp line made of it; a failure is its cause behind `prefix`.
Result<ServerCopy> copy_outcome(const Result<ExecResult>& result, std::string_view prefix) {
    if (!result) return fail(result.error());
    const auto* exited = std::get_if<ExecExited>(&result->outcome);
    if (exited && exited->status == 0) return ServerCopy::Done;
    // Tested before the failure text is built, so a refusal reaches the caller as a value and not
    // as an error.
    if (result->refused) return ServerCopy::NoCommands;
    return fail(fmt::format("{}{}", prefix, exec_failure_cause(*result)));
}

}  // namespace

std::optional<std::string> copy_command(const std::vector<std::string>& paths, std::string_view target_folder) {
    std::vector<std::string> sources;
    for (const auto& path : paths) {
        if (trim_unicode_space(path).empty()) continue;
        sources.push_back(clean_remote_path(path));
    }
    // With no sources cp would see only the target and fail; copy_remote_paths_ssh turns this into
    // Done.
    if (sources.empty()) return std::nullopt;
    std::string quoted_sources = shell_quote_paths(sources);
    // The trailing slash keeps a single file from being written under the folder's own name when
    // that folder is missing.
    std::string target = shell_quote(std::string(target_folder) + "/");
    // The plain cp -r runs only if the first cp exits non-zero, and its status then decides. The
    // "--" keeps a name like "-f" from being read as an option.
    return fmt::format("cp -RPp -- {0} {1} 2>&1 || cp -r -- {0} {1} 2>&1", quoted_sources, target);
}

std::string duplicate_command(std::string_view source, std::string_view destination) {
    // No slash here: the destination is the new name itself, and cp would copy into it if it were
    // an existing folder.
    return fmt::format("cp -RPp -- {0} {1} 2>&1 || cp -r -- {0} {1} 2>&1", shell_quote(source),
                       shell_quote(destination));
}

awaitable<Result<ServerCopy>> copy_remote_paths_ssh(SshSession& ssh, std::vector<std::string> paths,
                                                    std::string target_folder) {
    auto command = copy_command(paths, target_folder);
    if (!command) co_return ServerCopy::Done;
    auto result = co_await exec_remote(ssh, std::move(*command), kCopyLimit);
    co_return copy_outcome(result, kCopyFailedPrefix);
}

awaitable<Result<std::string>> free_duplicate_destination(SftpSession& sftp, std::string parent, std::string name) {
    for (unsigned n = 1; n <= kMostNumberedNames; ++n) {
        std::string candidate = duplicate_destination(parent, n == 1 ? name : numbered_name(name, n));
        // Only an answer with attributes means taken; a link counts, even a dangling one.
        auto taken = sftp::expect_attrs(co_await sftp_lstat(sftp, candidate, kNameProbeLimit));
        // A time-out also ends the search here, so a silent server costs one probe, not 9,999.
        if (!taken) co_return candidate;
    }
    co_return fail(
        fmt::format("Failed to duplicate remote path: no free name for '{}'", duplicate_destination(parent, name)));
}

awaitable<Result<ServerCopy>> duplicate_remote_path_ssh(SshSession& ssh, std::string source, std::string destination) {
    auto result = co_await exec_remote(ssh, duplicate_command(source, destination), kCopyLimit);
    co_return copy_outcome(result, kDuplicateFailedPrefix);
}

}  // namespace quillora
