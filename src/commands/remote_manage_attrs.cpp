// Links and permissions of remote items.
#include "core/command.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

// An unknown id gets the FTP session's answer.
awaitable<Result<Reply>> create_symlink_body(CommandContext ctx, CommandArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.text("sessionId"));
    if (!files) co_return fail(kNoFtpSymlinks);
    auto done = co_await (*files)->symlink(args.text("target"), args.text("linkPath"));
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
