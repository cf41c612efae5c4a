#include "sftp/ops/git_status.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/remote_paths.hpp"
#include "ssh/exec.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {
namespace {

constexpr std::chrono::seconds kReadLimit{4};

std::string git_program() {
    std::string git = "git";
    for (std::string_view option : kGitSafetyOptions) fmt::format_to(std::back_inserter(git), " {}", option);
    return git;
}

// The first two lines of the trimmed header, each trimmed; "\r\n" ends a line as "\n" does.
std::pair<std::string_view, std::string_view> header_lines(std::string_view header) {
    header = trim_unicode_space(header);
    std::string_view first = header.substr(0, header.find('\n'));
    std::string_view second;
    if (first.size() < header.size()) {
        std::string_view rest = header.substr(first.size() + 1);
        second = rest.substr(0, rest.find('\n'));
    }
    return {trim_unicode_space(first), trim_unicode_space(second)};
}

}  // namespace

std::string remote_git_status_command(std::string_view path) {
    const std::string git = git_program();
    // A status runs the clean command of a filter driver on every file whose stat data changed: a
    // checkout whose own config names one (a scope other than the user's or the system's) gets no
    // status. A git too old to tell the scopes names none and the status runs.
    return fmt::format(
        "cd -- {0} 2>/dev/null && {1} rev-parse --show-toplevel 2>/dev/null && {1} branch --show-current 2>/dev/null "
        "&& echo {2} && if {1} config --show-scope --name-only --get-regexp '^filter\\.' 2>/dev/null | "
        "grep -qv -e '^system' -e '^global' -e '^command'; then :; else {1} status --porcelain=v1 -uall 2>/dev/null; "
        "fi",
        shell_quote(command_operand(path)), git, shell_quote(kGitSeparator));
}

GitStatus parse_remote_git_output(std::string_view output, bool cut) {
    if (cut) output = output.substr(0, output.rfind('\n') + 1);
    std::size_t separator = output.find(kGitSeparator);
    if (separator == std::string_view::npos) return {};
    auto [root, branch] = header_lines(output.substr(0, separator));
    if (root.empty()) return {};
    std::string_view changes = output.substr(separator + kGitSeparator.size());
    changes = changes.substr(0, changes.find(kGitSeparator));

    GitStatus status;
    status.is_repo = true;
    status.root = std::string(root);
    if (!branch.empty()) status.branch = std::string(branch);
    status.files = parse_git_status(changes, root);
    return status;
}

awaitable<GitStatus> remote_git_status(const SshSession& ssh, std::string path) {
    auto result = co_await exec_remote(ssh, remote_git_status_command(path), kReadLimit);
    if (!result) co_return GitStatus{};
    co_return parse_remote_git_output(result->output, std::holds_alternative<ExecTimedOut>(result->outcome));
}

}  // namespace quillora
