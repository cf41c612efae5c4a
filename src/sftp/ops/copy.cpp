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
    if (result->refused) return ServerCopy::NoCommands;
    return fail(fmt::format("{}{}", prefix, exec_failure_cause(*result)));
}

// Splits at the last ".", wherever it stands.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string default_duplicate_name(std::string_view name) {
    auto [stem, extension] = split_extension(name);
    if (!extension) return fmt::format("{} - Copy", name);
    return fmt::format("{} - Copy.{}", stem, *extension);
}

std::string numbered_name(std::string_view name, unsigned n) {
    auto [stem, extension] = split_extension(name);
    if (!extension) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", stem, n, *extension);
}

Status check_copy_into_itself(const std::vector<std::string>& paths, std::string_view target_folder) {
    for (const auto& path : paths) {
        std::string source = clean_remote_path(path);
        std::string source_folder = remote_folder_form(source);
        if (source_folder.empty()) continue;
        auto name = remote_item_name(source_folder);
        if (!name || *name == "." || *name == "..") continue;
        std::string destination = destination_in_folder(target_folder, *name);
        if (destination.starts_with(source_folder + "/"))
            return fail(fmt::format("Cannot copy '{}' into its own subdirectory '{}'", source, destination));
    }
    return {};
}

std::optional<std::string> copy_command(const std::vector<std::string>& paths, std::string_view target_folder) {
    std::vector<std::string> sources;
    for (const auto& path : paths) {
        if (trim_unicode_space(path).empty()) continue;
        sources.push_back(clean_remote_path(path));
    }
    if (sources.empty()) return std::nullopt;
    std::string quoted_sources = shell_quote_paths(sources);
    std::string target = shell_quote(std::string(target_folder) + "/");
    return fmt::format("cp -RPp -- {0} {1} 2>&1 || cp -r -- {0} {1} 2>&1", quoted_sources, target);
}

std::string duplicate_command(std::string_view source, std::string_view destination) {
    return fmt::format("cp -RPp -- {0} {1} 2>&1 || cp -r -- {0} {1} 2>&1", shell_quote(source),
                       shell_quote(destination));
}

std::string duplicate_destination(std::string_view parent, std::string_view name) {
    if (parent.empty() || parent == "/") return fmt::format("/{}", name);
    return fmt::format("{}/{}", parent, name);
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
