// SSH connections and terminals: connect, host-key answers, terminal output, input, resize, the
// session list and disconnect.
#include "commands/sinks.hpp"
#include "core/app.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "ftp/session.hpp"
#include "sftp/stranded_siblings.hpp"
#include "ssh/client.hpp"
#include "ssh/connect_config.hpp"
#include "ssh/session.hpp"
#include "ssh/session_info.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> connect_body(CommandContext ctx, CommandArgs args) {
    auto request = read_ssh_connect_config(*args.raw("config"));
    if (!request) co_return fail(request.error());
    // Named first: g++ 12 destroys a record temporary of a co_await expression twice.
    SshSinks sinks = ssh_sinks(ctx.app);
    auto id = co_await ssh_connect(ctx.state, std::move(sinks), *request);
    if (!id) co_return fail(id.error());
    if (auto session = co_await ctx.state.get_ssh_session(*id)) remove_stranded_siblings(ctx.state, std::move(session));
    co_return Reply::value(*id);
}

awaitable<Result<Reply>> host_key_respond_body(CommandContext, CommandArgs args) {
    co_return Reply::value(take_host_key_waiter(args.text("requestId"), args.boolean("accept")));
}

awaitable<Result<Reply>> attach_stdout_body(CommandContext ctx, CommandArgs args) {
    std::string id = args.text("sessionId");
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    co_return Reply::raw_bytes(snapshot_session_output(*session->terminal_output, args.channel("onData")));
}

awaitable<Result<Reply>> get_history_body(CommandContext ctx, CommandArgs args) {
    std::string id = args.text("sessionId");
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    auto history = copy_history(*session->terminal_output);
    co_return Reply::value(
        sanitize_utf8(std::string_view(reinterpret_cast<const char*>(history.data()), history.size())));
}

awaitable<Result<Reply>> write_stdin_text_body(CommandContext ctx, CommandArgs args) {
    std::string id = args.text("sessionId");
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    std::string data = args.text("data");
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    auto sent = co_await write_stdin(*session, std::move(bytes));
    if (!sent) co_return fail(sent.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> write_stdin_bytes_body(CommandContext ctx, CommandArgs args) {
    std::string id = args.text("sessionId");
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    auto bytes = args.bytes("data");
    auto sent = co_await write_stdin(*session, std::move(bytes));
    if (!sent) co_return fail(sent.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> resize_pty_body(CommandContext ctx, CommandArgs args) {
    std::string id = args.text("sessionId");
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    auto sent = co_await resize_pty(*session, static_cast<std::uint32_t>(args.u64("cols")),
                                    static_cast<std::uint32_t>(args.u64("rows")));
    if (!sent) co_return fail(sent.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> list_sessions_body(CommandContext ctx, CommandArgs) {
    std::vector<SessionInfo> sessions;
    {
        auto guard = co_await read_lock(ctx.state.ssh_sessions.lock);
        for (const auto& [id, session] : ctx.state.ssh_sessions.map)
            if (!session->closed->load())
                sessions.push_back({session->session_id, session->host, session->port, session->username, "sftp"});
    }
    auto ftp_sessions = co_await list_ftp_sessions(ctx.state);
    for (auto& ftp : ftp_sessions)
        sessions.push_back({std::move(ftp.session_id), std::move(ftp.host), ftp.port, std::move(ftp.username),
                            std::move(ftp.protocol)});
    co_return Reply::value(sessions);
}

awaitable<Result<Reply>> disconnect_body(CommandContext ctx, CommandArgs args) {
    std::string id = args.text("sessionId");
    co_await stop_session_work(ctx.state, id);
    if (co_await close_ftp_session(ctx.state, id)) co_return Reply::null();
    std::shared_ptr<SshSession> session;
    {
        auto guard = co_await write_lock(ctx.state.ssh_sessions.lock);
        if (auto it = ctx.state.ssh_sessions.map.find(id); it != ctx.state.ssh_sessions.map.end()) {
            session = std::move(it->second);
            ctx.state.ssh_sessions.map.erase(it);
        }
    }
    if (session) shutdown_ssh_session(std::move(session));
    co_return Reply::null();
}

const bool registered = [] {
    register_record_type("SshConnectConfig", [](const json::value& v) -> std::optional<std::string> {
        auto read = read_ssh_connect_config(v);
        if (read) return std::nullopt;
        return read.error();
    });
    register_record_local_paths("SshConnectConfig", [](const json::value& v) {
        std::vector<std::string> paths;
        if (auto read = read_ssh_connect_config(v))
            if (const auto* key = std::get_if<SshKeyFileAuth>(&read->auth)) paths.push_back(key->path);
        return paths;
    });
    register_command("ssh_connect", connect_body);
    register_command("ssh_host_key_respond", host_key_respond_body);
    register_command("ssh_attach_stdout", attach_stdout_body);
    register_command("ssh_get_history", get_history_body);
    register_command("ssh_write_stdin", write_stdin_text_body);
    register_command("ssh_write_stdin_bytes", write_stdin_bytes_body);
    register_command("ssh_resize_pty", resize_pty_body);
    register_command("ssh_list_sessions", list_sessions_body);
    register_command("ssh_disconnect", disconnect_body);
    return true;
}();

}  // namespace
}  // namespace quillora
