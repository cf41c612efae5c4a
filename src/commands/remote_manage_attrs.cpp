// Links and permissions of remote items.
#include "core/command.hpp"
#include "remote/remote_session.hpp"
#include "sftp/ops/symlink.hpp"
#include "ssh/session.hpp"

namespace quillora {
namespace {

// Only SSH sessions can make links; every other id gets the same answer.
awaitable<Result<Reply>> create_symlink_body(CommandContext ctx, CommandArgs args) {
    auto ssh = co_await ctx.state.get_ssh_session(args.text("sessionId"));
    if (!ssh) co_return fail("Symlink creation is not supported on FTP sessions");
    auto done = co_await create_remote_symlink(*ssh, args.text("target"), args.text("linkPath"));
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> set_permissions_body(CommandContext ctx, CommandArgs args) {
    const std::string path = args.text("path");
    const auto permissions = static_cast<std::uint32_t>(args.u64("permissions"));
    const bool recursive = args.boolean("recursive");
    std::optional<std::string> target_type = args.opt_text("targetType");

    auto files = co_await resolve_remote_files(ctx.state, args.text("sessionId"));
    if (!files) co_return fail(files.error());
    auto done = co_await (*files)->set_permissions(path, permissions, recursive, std::move(target_type),
                                                   ctx.state.cancel_all_flag());
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

const bool registered = [] {
    register_command("sftp_create_remote_symlink", create_symlink_body);
    register_command("sftp_set_permissions", set_permissions_body);
    return true;
}();

}  // namespace
}  // namespace quillora
