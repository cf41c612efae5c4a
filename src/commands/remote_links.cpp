// Where a remote symbolic link leads.
#include "commands/remote_routing.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "ftp/remote_ops.hpp"
#include "sftp/ops/links.hpp"
#include "sftp/ops/remote_paths.hpp"
#include "sftp/sessions.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> resolve_remote_symlink_body(CommandContext ctx, CommandArgs args) {
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    const std::string path = args.text("path");
    const auto listed_target = args.opt_text("symlinkTarget");
    Result<SymlinkInfo> info = fail("");
    if (session->ftp) {
        const std::string link(trim_unicode_space(path));
        if (link.empty()) co_return fail(kEmptySymlinkPath);
        std::optional<std::string> joined;
        if (listed_target && !trim_unicode_space(*listed_target).empty())
            joined = resolve_symlink_target(link, *listed_target);
        info = co_await ftp_resolve_link(*session->ftp, link, std::move(joined));
    } else {
        auto sftp = co_await primary_sftp(*session->ssh);
        if (!sftp) co_return fail(sftp.error());
        info = co_await resolve_remote_symlink(**sftp, path, listed_target);
    }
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
