// Remote file commands: each finds its session, FTP or SSH, and hands the work to that side.
// This file holds the routing, the listing and the path lookup; the other areas live in remote_*.cpp.
#include "commands/remote_routing.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "ftp/ops.hpp"
#include "ftp/remote_ops.hpp"
#include "ftp/session.hpp"
#include "sftp/ops/conflict.hpp"
#include "sftp/ops/listing.hpp"
#include "sftp/sessions.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> list_remote_body(CommandContext ctx, CommandArgs args) {
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    if (session->ftp) {
        auto listing = co_await ftp_list_reconnecting(*session->ftp, args.text("path"));
        if (!listing) co_return fail(listing.error().text);
        co_return Reply::json_text(write_remote_listing(listing->folder, listing->entries));
    }
    auto sftp = co_await primary_sftp(*session->ssh);
    if (!sftp) co_return fail(sftp.error());
    auto listing = co_await list_remote_dir(**sftp, args.text("path"));
    if (!listing) co_return fail(listing.error());
    co_return Reply::json_text(listing->entries.write_listing(listing->folder));
}

awaitable<Result<Reply>> canonicalize_remote_body(CommandContext ctx, CommandArgs args) {
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    if (session->ftp) {
        auto resolved = co_await ftp_resolve_path(*session->ftp, args.text("path"));
        if (!resolved) co_return fail(resolved.error());
        co_return Reply::value(*resolved);
    }
    auto sftp = co_await primary_sftp(*session->ssh);
    if (!sftp) co_return fail(sftp.error());
    co_return Reply::value(sanitize_utf8(co_await resolve_listing_path(**sftp, args.text("path"))));
}

// Never fails: false for anything that goes wrong. The SSH map comes first here.
awaitable<Result<Reply>> ping_body(CommandContext ctx, CommandArgs args) {
    const std::string id = args.text("sessionId");
    if (auto ssh = co_await ctx.state.get_ssh_session(id)) co_return Reply::value(co_await ping_ssh_session(*ssh));
    auto ftp = co_await ctx.state.get_ftp_session(id);
    if (!ftp) co_return Reply::value(false);
    auto keepalive = [connection = ftp->connection] { return ftp_keepalive(*connection); };
    auto alive = co_await run_blocking(std::move(keepalive));
    if (alive && *alive) co_return Reply::value(true);
    auto reconnected = co_await ftp_reconnect(*ftp);
    co_return Reply::value(reconnected.has_value());
}

const bool registered = [] {
    register_command("sftp_list_remote", list_remote_body);
    register_command("sftp_canonicalize_remote", canonicalize_remote_body);
    register_command("sftp_ping", ping_body);
    return true;
}();

}  // namespace
}  // namespace quillora
