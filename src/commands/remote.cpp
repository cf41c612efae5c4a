// Remote file commands: each asks its session's files (remote/remote_session.hpp), whichever
// protocol it speaks. This file holds the listing, the path lookup and the ping; the other areas
// live in remote_*.cpp.
#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> list_remote_body(CommandContext ctx, SessionPathArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    auto listing = co_await (*files)->list_json(args.path);
    if (!listing) co_return fail(listing.error());
    co_return Reply::json_source(std::move(*listing));
}

awaitable<Result<Reply>> canonicalize_remote_body(CommandContext ctx, SessionPathArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    auto resolved = co_await (*files)->resolve_path(args.path);
    if (!resolved) co_return fail(resolved.error());
    co_return Reply::value(*resolved);
}

// Never fails: false for anything that goes wrong.
awaitable<Result<Reply>> ping_body(CommandContext ctx, SessionArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return Reply::value(false);
    co_return Reply::value(co_await (*files)->ping());
}

const bool registered = [] {
    register_command<SessionPathArgs>("sftp_list_remote", list_remote_body);
    register_command<SessionPathArgs>("sftp_canonicalize_remote", canonicalize_remote_body);
    register_command<SessionArgs>("sftp_ping", ping_body);
    return true;
}();

}  // namespace
}  // namespace quillora
