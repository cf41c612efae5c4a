// Git status of both panes. Neither command fails once its arguments are read: whatever goes
// wrong answers the not-a-repository status.
#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "local/git_status.hpp"
#include "sftp/ops/git_status.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> local_status_body(CommandContext, LocalPathArgs args) {
    auto job = [path = std::string(std::move(args.path))] { return local_git_status(path); };
    auto status = co_await run_blocking(std::move(job));
    co_return Reply::value(status ? *status : GitStatus{});
}

// Only SSH sessions are asked: an FTP session has no shell to run git in.
awaitable<Result<Reply>> remote_status_body(CommandContext ctx, SessionPathArgs args) {
    auto ssh = co_await ctx.state.get_ssh_session(args.sessionId);
    if (!ssh) co_return Reply::value(GitStatus{});
    auto status = co_await remote_git_status(*ssh, args.path);
    co_return Reply::value(status);
}

const bool registered = [] {
    register_command<LocalPathArgs>("sftp_get_git_status", local_status_body);
    register_command<SessionPathArgs>("sftp_get_remote_git_status", remote_status_body);
    return true;
}();

}  // namespace
}  // namespace quillora
