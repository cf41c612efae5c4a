// ftp_connect: opens an FTP or FTPS session. The exit and a disconnect stop the FTP sessions'
// work first, so nothing waits on a server that stopped answering.
#include "commands/sinks.hpp"
#include "core/app.hpp"
#include "core/command.hpp"
#include "ftp/session.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> ftp_connect_body(CommandContext ctx, CommandArgs args) {
    FtpConnectRequest request{
        .host = args.text("host"),
        .port = static_cast<std::uint16_t>(args.u64("port")),
        .username = args.text("username"),
        .password = args.opt_text("password"),
        .secure = args.boolean("secure"),
        .allow_invalid_certs = args.opt_bool("allowInvalidCerts").value_or(false),
    };
    ConnectLogSink connect_log = connect_log_sink(ctx.app);
    auto id = co_await ftp_connect(ctx.state, std::move(connect_log), std::move(request));
    if (!id) co_return fail(id.error());
    co_return Reply::value(*id);
}

const bool registered = [] {
    register_command("ftp_connect", ftp_connect_body);
    register_session_work_stopper(stop_ftp_sessions);
    return true;
}();

}  // namespace
}  // namespace quillora
