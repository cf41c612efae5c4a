/*
 * Makes a symbolic link on the server, first with a shell command and then, if need be, with an
 * SFTP request. Exit status 0 ends the work, and a failure other than a refused command is
 * reported at once. A refusal leads on to the primary SFTP session, with the same cleaned paths.
 */
#include "sftp/ops/symlink.hpp"

#include <fmt/format.h>

#include "sftp/ops/common.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/sessions.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {

namespace {
constexpr std::chrono::seconds kSymlinkLimit{15};
constexpr std::string_view kSymlinkFailed = "Failed to create remote symlink: {}";
}  // namespace

// The "--" keeps a target such as "-x" from being read as an option, and "2>&1" puts ln's
// complaint into the standard output.
std::string symlink_command(std::string_view target, std::string_view link_path) {
    return fmt::format("ln -s -- {} {} 2>&1", shell_quote(target), shell_quote(link_path));
}

awaitable<Status> sftp_symlink(SftpSession& sftp, std::string target, std::string link_path) {
    // The lambda holds its own copies of both paths and of the order flag, because the request id
    // is known only when the encoder is called.
    sftp::Encoder symlink = [link_path, target, target_first = sftp.traits().symlink_target_first](std::uint32_t id) {
        return sftp::encode_symlink(id, link_path, target, target_first);
    };
    co_return sftp::expect_ok(co_await sftp.request(std::move(symlink), sftp_op_timings().path_request));
}

awaitable<Status> create_remote_symlink(SshSession& ssh, std::string target, std::string link_path) {
    target = clean_remote_path(target);
    link_path = clean_remote_path(link_path);
    auto result = co_await exec_remote(ssh, symlink_command(target, link_path), kSymlinkLimit);
    if (!result) co_return fail(result.error());
    const auto* exited = std::get_if<ExecExited>(&result->outcome);
    if (exited && exited->status == 0) co_return Status{};
    if (!result->refused) co_return fail(fmt::format(kSymlinkFailed, exec_failure_cause(*result)));
    // A server that runs no commands may still make links: SFTP has its own request for it.
    auto sftp = co_await primary_sftp(ssh);
    if (!sftp) co_return fail(fmt::format(kSymlinkFailed, sftp.error()));
    auto made = co_await sftp_symlink(**sftp, std::move(target), std::move(link_path));
    if (!made) co_return fail(fmt::format(kSymlinkFailed, made.error()));
    co_return Status{};
}

}  // namespace quillora
