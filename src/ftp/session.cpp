/*
 * Logs in to FTP servers and keeps the open sessions in the application's map under their ids. The
 * login runs on a blocking worker, and a session enters the map only after it succeeded. Closing
 * takes the session out under the write lock, raises its stop and then has a worker end the
 * connections. The stop flag and the charset memo are made before the login and shared with the
 * session, so its first connection and later ones use the same objects.
 */
#include "ftp/session.hpp"

#include <fmt/format.h>

#include <array>

#include "core/app_state.hpp"
#include "core/uuid.hpp"
#include "ftp/blocking.hpp"
#include "ftp/ops.hpp"

namespace quillora {

FtpConnectParams FtpSession::connect_params() const {
    // The values are positional and must keep the order of FtpConnectParams' fields. The stop and
    // charset pointers are shared, not fresh, so a connection opened later ends with the session
    // too.
    return {host, port, username, password.value_or(""), secure, allow_invalid_certs, stop, charset};
}

awaitable<Result<std::string>> ftp_connect(AppState& state, ConnectLogSink connect_log, FtpConnectRequest request,
                                           FtpOpenOptions options) {
    const char* protocol = request.secure ? "FTPS" : "FTP";
    connect_log(fmt::format("Connecting to {} server at {}:{}...", protocol, request.host, request.port));
    connect_log(fmt::format("Authenticating as '{}'...", request.username));
    const std::string session_id = "ftp-" + new_uuid_v4();

    FtpConnectParams params{.host = request.host,
                            .port = request.port,
                            .username = request.username,
                            .password = request.password.value_or(""),
                            .secure = request.secure,
                            .allow_invalid_certs = request.allow_invalid_certs,
                            .stop = std::make_shared<std::atomic<bool>>(false),
                            .charset = std::make_shared<std::atomic<FtpCharset>>(FtpCharset::Unknown)};
    // The worker gets its own copy of the parameters, while `params` stays here to hand its stop
    // and charset to the session below.
    auto open = [params, options] { return ftp_open_connection(params, options); };
    auto opened = co_await run_ftp_blocking(std::move(open), "FTP worker thread failed: {}");
    if (!opened) co_return fail(opened.error().text);

    auto session = std::make_shared<FtpSession>();
    session->session_id = session_id;
    session->host = request.host;
    session->username = request.username;
    session->password = request.password;
    session->current_dir = std::make_shared<FtpCurrentDir>();
    // A login that brought no PWD answer starts at the root.
    session->current_dir->path = opened->pwd.empty() ? "/" : opened->pwd;
    session->connection = std::make_shared<FtpConnectionSlot>();
    session->connection->connection = std::move(opened->connection);
    session->pool = std::make_shared<FtpConnectionPool>();
    session->mlsd_support = std::make_shared<std::atomic<std::uint8_t>>(kMlsdUnknown);
    session->stop = params.stop;
    session->charset = params.charset;
    session->port = request.port;
    session->secure = request.secure;
    session->allow_invalid_certs = request.allow_invalid_certs;

    connect_log("FTP authentication successful. Session ready.");
    {
        // Taken only now, so a slow login never holds up the other users of the map.
        auto guard = co_await write_lock(state.ftp_sessions.lock);
        state.ftp_sessions.map[session_id] = session;
    }
    co_return session_id;
}

awaitable<std::vector<FtpSessionInfo>> list_ftp_sessions(AppState& state) {
    std::vector<FtpSessionInfo> infos;
    auto guard = co_await read_lock(state.ftp_sessions.lock);
    for (const auto& [id, session] : state.ftp_sessions.map)
        infos.push_back({id, session->host, session->port, session->username, session->secure ? "ftps" : "ftp"});
    co_return infos;
}

awaitable<bool> close_ftp_session(AppState& state, const std::string& session_id) {
    std::shared_ptr<FtpSession> session;
    {
        auto guard = co_await write_lock(state.ftp_sessions.lock);
        auto it = state.ftp_sessions.map.find(session_id);
        if (it == state.ftp_sessions.map.end()) co_return false;
        // The pointer is moved out before the erase destroys the entry, and the lock ends with
        // this block, before the slow disconnect.
        session = std::move(it->second);
        state.ftp_sessions.map.erase(it);
    }
    // Raised here already: the blocking pool may be busy with work that waits on this server.
    session->stop->store(true);
    // A failure of the closing task is dropped: the session is gone either way.
    auto disconnect = [pool = session->pool, connection = session->connection, stop = session->stop]() -> FtpStatus {
        ftp_disconnect(*pool, *connection, *stop);
        return {};
    };
    (void)co_await run_ftp_blocking(std::move(disconnect), "Failed to close FTP session: {}");
    co_return true;
}

awaitable<void> stop_ftp_sessions(AppState& state, std::optional<std::string> session_id) {
    // A read lock is enough: the map does not change and the flags are atomic.
    auto guard = co_await read_lock(state.ftp_sessions.lock);
    for (const auto& [id, session] : state.ftp_sessions.map)
        if (!session_id || id == *session_id) session->stop->store(true);
}

}  // namespace quillora
