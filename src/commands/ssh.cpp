// SSH connections and terminals: connect, host-key answers, terminal output, input, resize, the
// session list and disconnect.
#include "commands/sinks.hpp"
#include "core/app.hpp"
#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "ftp/session.hpp"
#include "sftp/stranded_siblings.hpp"
#include "ssh/client.hpp"
#include "ssh/connect_config.hpp"
#include "ssh/session.hpp"
#include "ssh/session_info.hpp"

namespace quillora {

// The key file a connection names is a local path.
template <>
struct RecordArg<SshConnectConfig> {
    static constexpr std::string_view name = "SshConnectConfig";
    static Result<SshConnectConfig> read(const json::value& value) { return read_ssh_connect_config(value); }
    // Gives the key path when the auth variant holds SshKeyFileAuth, and an empty list for the
    // other ways to log in, which name no local file here.
    static std::vector<std::string> local_paths(const SshConnectConfig& config) {
        if (const auto* key = std::get_if<SshKeyFileAuth>(&config.auth)) return {key->path};
        return {};
    }
};

namespace {

struct ConnectArgs {
    SshConnectConfig config;
};
// The struct's members are known to generic code just through this list, so a member added above
// has to be added here as well.
BOOST_DESCRIBE_STRUCT(ConnectArgs, (), (config))

struct HostKeyAnswerArgs {
    std::string requestId;
    bool accept = false;
};
BOOST_DESCRIBE_STRUCT(HostKeyAnswerArgs, (), (requestId, accept))

struct AttachStdoutArgs {
    std::string sessionId;
    ChannelRef onData;
};
BOOST_DESCRIBE_STRUCT(AttachStdoutArgs, (), (sessionId, onData))

struct WriteTextArgs {
    std::string sessionId;
    std::string data;
};
BOOST_DESCRIBE_STRUCT(WriteTextArgs, (), (sessionId, data))

struct WriteBytesArgs {
    std::string sessionId;
    std::vector<std::uint8_t> data;
};
BOOST_DESCRIBE_STRUCT(WriteBytesArgs, (), (sessionId, data))

struct ResizeArgs {
    std::string sessionId;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};
BOOST_DESCRIBE_STRUCT(ResizeArgs, (), (sessionId, cols, rows))

awaitable<Result<Reply>> connect_body(CommandContext ctx, ConnectArgs args) {
    // Named first: g++ 12 destroys a record temporary of a co_await expression twice.
    SshSinks sinks = ssh_sinks(ctx.app);
    auto id = co_await ssh_connect(ctx.state, std::move(sinks), args.config);
    if (!id) co_return fail(id.error());
    // ssh_connect gives back an id, so the session is looked up again. If it has gone from the
    // store by now, the cleanup is skipped and the connect still replies with its id.
    if (auto session = co_await ctx.state.get_ssh_session(*id)) remove_stranded_siblings(ctx.state, std::move(session));
    co_return Reply::value(*id);
}

awaitable<Result<Reply>> host_key_respond_body(CommandContext, HostKeyAnswerArgs args) {
    // What take_host_key_waiter returns is the reply itself; this body has no failure path of its
    // own.
    co_return Reply::value(take_host_key_waiter(args.requestId, args.accept));
}

awaitable<Result<Reply>> attach_stdout_body(CommandContext ctx, AttachStdoutArgs args) {
    std::string id = args.sessionId;
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    // The output leaves as raw bytes, so it needs none of the UTF-8 repair that get_history_body
    // does for its text reply.
    co_return Reply::raw_bytes(snapshot_session_output(*session->terminal_output, args.onData));
}

awaitable<Result<Reply>> get_history_body(CommandContext ctx, SessionArgs args) {
    std::string id = args.sessionId;
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    auto history = copy_history(*session->terminal_output);
    // A program in the terminal can print bytes that are not UTF-8, such as a lone 0xFF, and a
    // JSON string has to be valid text, so the copied bytes are sanitized first.
    co_return Reply::value(
        sanitize_utf8(std::string_view(reinterpret_cast<const char*>(history.data()), history.size())));
}

awaitable<Result<Reply>> write_stdin_text_body(CommandContext ctx, WriteTextArgs args) {
    std::string id = args.sessionId;
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    std::string data = std::move(args.data);
    // The text is copied byte for byte with no line ending added: "é" becomes the two bytes C3 A9,
    // and Enter reaches the shell just if the page sent it.
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    auto sent = co_await write_stdin(*session, std::move(bytes));
    if (!sent) co_return fail(sent.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> write_stdin_bytes_body(CommandContext ctx, WriteBytesArgs args) {
    std::string id = args.sessionId;
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    auto bytes = std::move(args.data);
    auto sent = co_await write_stdin(*session, std::move(bytes));
    if (!sent) co_return fail(sent.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> resize_pty_body(CommandContext ctx, ResizeArgs args) {
    std::string id = args.sessionId;
    auto session = co_await ctx.state.get_ssh_session(id);
    if (!session) co_return fail(session_not_found(id));
    // Columns go before rows. Both are 32-bit numbers, so swapping them would still compile.
    auto sent = co_await resize_pty(*session, args.cols, args.rows);
    if (!sent) co_return fail(sent.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> list_sessions_body(CommandContext ctx, NoArgs) {
    std::vector<SessionInfo> sessions;
    {
        // The block ends the read lock before the FTP list is awaited. Sessions flagged closed can
        // still be in the map and are left out of the reply.
        auto guard = co_await read_lock(ctx.state.ssh_sessions.lock);
        for (const auto& [id, session] : ctx.state.ssh_sessions.map)
            if (!session->closed->load())
                sessions.push_back({session->session_id, session->host, session->port, session->username, "sftp"});
    }
    auto ftp_sessions = co_await list_ftp_sessions(ctx.state);
    // FTP entries follow the SSH ones and carry their own protocol, where SSH sessions are listed
    // as "sftp". The records are a local copy, so their strings can be moved out.
    for (auto& ftp : ftp_sessions)
        sessions.push_back({std::move(ftp.session_id), std::move(ftp.host), ftp.port, std::move(ftp.username),
                            std::move(ftp.protocol)});
    co_return Reply::value(sessions);
}

awaitable<Result<Reply>> disconnect_body(CommandContext ctx, SessionArgs args) {
    std::string id = args.sessionId;
    // Work under this id is stopped first, while its session is still in the store; the steps
    // after this take the session away.
    co_await stop_session_work(ctx.state, id);
    // The id may belong to either kind of session. FTP is tried first, and a match ends the
    // command without touching the SSH map.
    if (co_await close_ftp_session(ctx.state, id)) co_return Reply::null();
    std::shared_ptr<SshSession> session;
    {
        auto guard = co_await write_lock(ctx.state.ssh_sessions.lock);
        if (auto it = ctx.state.ssh_sessions.map.find(id); it != ctx.state.ssh_sessions.map.end()) {
            // Lookup and removal happen under one write lock, so of two disconnects for the same
            // id just one gets the session. It is shut down after the block, with the lock
            // released. An id found nowhere leaves the pointer null and still replies with
            // success, so a repeated disconnect does no harm.
            session = std::move(it->second);
            ctx.state.ssh_sessions.map.erase(it);
        }
    }
    if (session) shutdown_ssh_session(std::move(session));
    co_return Reply::null();
}

// The commands are registered as a side effect of initializing this constant. Each template
// argument has to be the argument type its body takes.
const bool registered = [] {
    register_command<ConnectArgs>("ssh_connect", connect_body);
    register_command<HostKeyAnswerArgs>("ssh_host_key_respond", host_key_respond_body);
    register_command<AttachStdoutArgs>("ssh_attach_stdout", attach_stdout_body);
    register_command<SessionArgs>("ssh_get_history", get_history_body);
    register_command<WriteTextArgs>("ssh_write_stdin", write_stdin_text_body);
    register_command<WriteBytesArgs>("ssh_write_stdin_bytes", write_stdin_bytes_body);
    register_command<ResizeArgs>("ssh_resize_pty", resize_pty_body);
    register_command<NoArgs>("ssh_list_sessions", list_sessions_body);
    register_command<SessionArgs>("ssh_disconnect", disconnect_body);
    return true;
}();

}  // namespace
}  // namespace quillora
