// Links and permissions of remote items.
#include "core/command.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

struct RemoteSymlinkArgs {
    std::string sessionId;
    std::string target;
    std::string linkPath;
};
BOOST_DESCRIBE_STRUCT(RemoteSymlinkArgs, (), (sessionId, target, linkPath))

struct SetPermissionsArgs {
    std::string sessionId;
    std::string path;
    // The number is passed on unchanged, so a caller who means octal 755 has to send 493 (7*64 +
    // 5*8 + 5).
    std::uint32_t permissions = 0;
    bool recursive = false;
    std::optional<std::string> targetType;
};
BOOST_DESCRIBE_STRUCT(SetPermissionsArgs, (), (sessionId, path, permissions, recursive, targetType))

// An unknown id gets the FTP session's answer.
awaitable<Result<Reply>> create_symlink_body(CommandContext ctx, RemoteSymlinkArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    // The lookup's own error is dropped here, unlike in set_permissions_body, which returns
    // files.error(). Errors from symlink itself are still passed on below.
    if (!files) co_return fail(kNoFtpSymlinks);
    // The target comes first and the link's own path second, as in POSIX symlink. Both are
    // strings, so swapping them would still compile.
    auto done = co_await (*files)->symlink(args.target, args.linkPath);
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> set_permissions_body(CommandContext ctx, SetPermissionsArgs args) {
    const std::string path = args.path;
    const auto permissions = static_cast<std::uint32_t>(args.permissions);
    const bool recursive = args.recursive;
    std::optional<std::string> target_type = args.targetType;

    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    // The cancel flag belongs to the whole application state, not to this request: the command
    // takes no id by which this one run could be stopped. `target_type` is moved because this is
    // its last use.
    auto done = co_await (*files)->set_permissions(path, permissions, recursive, std::move(target_type),
                                                   ctx.state.cancel_all_flag());
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

const bool registered = [] {
    register_command<RemoteSymlinkArgs>("sftp_create_remote_symlink", create_symlink_body);
    register_command<SetPermissionsArgs>("sftp_set_permissions", set_permissions_body);
    return true;
}();

}  // namespace
}  // namespace quillora
