// Where a remote symbolic link leads.
#include "core/command.hpp"
#include "core/text.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

struct ResolveRemoteLinkArgs {
    std::string sessionId;
    std::string path;
    // Optional, and handed to resolve_link as it came, so the absent case is settled there and not
    // in this command.
    std::optional<std::string> symlinkTarget;
};
BOOST_DESCRIBE_STRUCT(ResolveRemoteLinkArgs, (), (sessionId, path, symlinkTarget))

awaitable<Result<Reply>> resolve_remote_symlink_body(CommandContext ctx, ResolveRemoteLinkArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    auto info = co_await (*files)->resolve_link(args.path, args.symlinkTarget);
    if (!info) co_return fail(info.error());
    // Names on a server need not be valid UTF-8, so the path is cleaned in place before `info`
    // becomes the reply. The other fields go out just as resolve_link filled them.
    info->resolved_path = sanitize_utf8(info->resolved_path);
    co_return Reply::value(*info);
}

const bool registered = [] {
    register_command<ResolveRemoteLinkArgs>("sftp_resolve_remote_symlink", resolve_remote_symlink_body);
    return true;
}();

}  // namespace
}  // namespace quillora
