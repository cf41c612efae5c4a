#include "sftp/ops/symlink.hpp"

#include <fmt/format.h>

#include "sftp/ops/common.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {

namespace {
constexpr std::chrono::seconds kSymlinkLimit{15};
}

std::string symlink_command(std::string_view target, std::string_view link_path) {
    return fmt::format("ln -s -- {} {} 2>&1", shell_quote(target), shell_quote(link_path));
}

awaitable<Status> create_remote_symlink(SshSession& ssh, std::string target, std::string link_path) {
    auto result = co_await exec_remote(ssh, symlink_command(clean_remote_path(target), clean_remote_path(link_path)),
                                       kSymlinkLimit);
    if (!result) co_return fail(result.error());
    const auto* exited = std::get_if<ExecExited>(&result->outcome);
    if (exited && exited->status == 0) co_return Status{};
    co_return fail(fmt::format("Failed to create remote symlink: {}", exec_failure_cause(*result)));
}

}  // namespace quillora
