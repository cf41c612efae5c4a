// Remote file commands: each finds its session, FTP or SSH, and hands the work to that side.
#include "commands/remote_routing.hpp"
#include "core/command.hpp"
#include "ftp/ops.hpp"
#include "ftp/session.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> list_remote_body(CommandContext ctx, CommandArgs args) {
    const std::string id = args.text("sessionId");
    auto session = co_await resolve_remote_session(ctx.state, id);
    if (!session) co_return fail(session.error());
    if (session->ftp) {
        auto listing = co_await ftp_list_reconnecting(*session->ftp, args.text("path"));
        if (!listing) co_return fail(listing.error().text);
        co_return Reply::json_text(write_remote_listing(listing->folder, listing->entries));
    }
    co_return fail(session_not_found(id));  // SSH sessions are served once the SFTP side exists
}

// Never fails: false for anything that goes wrong. The SSH map comes first here.
awaitable<Result<Reply>> ping_body(CommandContext ctx, CommandArgs args) {
    const std::string id = args.text("sessionId");
    if (co_await ctx.state.get_ssh_session(id)) co_return Reply::value(false);  // SFTP side not there yet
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
    register_command("sftp_ping", ping_body);
    return true;
}();

}  // namespace
}  // namespace quillora
