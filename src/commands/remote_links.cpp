// Where a remote symbolic link leads.
#include "core/command.hpp"
#include "core/text.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> resolve_remote_symlink_body(CommandContext ctx, CommandArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.text("sessionId"));
    if (!files) co_return fail(files.error());
    auto info = co_await (*files)->resolve_link(args.text("path"), args.opt_text("symlinkTarget"));
    if (!info) co_return fail(info.error());
    info->resolved_path = sanitize_utf8(info->resolved_path);
    co_return Reply::value(*info);
}

const bool registered = [] {
    register_command("sftp_resolve_remote_symlink", resolve_remote_symlink_body);
    return true;
}();

}  // namespace
}  // namespace quillora
