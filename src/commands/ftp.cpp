// ftp_connect: opens an FTP or FTPS session. The exit and a disconnect stop the FTP sessions'
// work first, so nothing waits on a server that stopped answering.
#include "commands/sinks.hpp"
#include "core/app.hpp"
#include "core/command.hpp"
#include "ftp/session.hpp"

namespace quillora {
namespace {

struct FtpConnectArgs {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;
    bool secure = false;
    std::optional<bool> allowInvalidCerts;
};
BOOST_DESCRIBE_STRUCT(FtpConnectArgs, (), (host, port, username, password, secure, allowInvalidCerts))

awaitable<Result<Reply>> ftp_connect_body(CommandContext ctx, FtpConnectArgs args) {
    FtpConnectRequest request{
        .host = std::move(args.host),
        .port = args.port,
        .username = std::move(args.username),
        .password = std::move(args.password),
        .secure = args.secure,
        .allow_invalid_certs = args.allowInvalidCerts.value_or(false),
    };
    ConnectLogSink connect_log = connect_log_sink(ctx.app);
    auto id = co_await ftp_connect(ctx.state, std::move(connect_log), std::move(request));
    if (!id) co_return fail(id.error());
    co_return Reply::value(*id);
}

const bool registered = [] {
    register_command<FtpConnectArgs>("ftp_connect", ftp_connect_body);
    register_session_work_stopper(stop_ftp_sessions);
    return true;
}();

}  // namespace
}  // namespace quillora
