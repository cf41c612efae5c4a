/*
 * Opens SSH connections and takes them down again, in coroutines that hand libssh work to the
 * connection's own loop as jobs and await the answers. Connecting has a fixed order: transport and
 * key exchange, host-key decision, login, shell channel with its pump; last, the session takes the
 * loop over from the guard that would stop it. File work can open a second connection from the
 * login the first one kept, provided the server shows the same key. Input and resizes travel
 * through a queue whose sender wakes the loop. Shutdown stops the loops first and releases the
 * SFTP objects in a background task.
 */
#include "ssh/session.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "ssh/agent.hpp"
#include "ssh/client.hpp"
#include "core/oneshot.hpp"
#include "ssh/library_error.hpp"
#include "ssh/password_auth.hpp"
#include "ssh/pubkey_auth.hpp"
#include "ssh/pump.hpp"
#include "ssh/timings.hpp"
#include "ssh/transport_socket.hpp"
#include "core/uuid.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::ssh::session";
constexpr const char* kQueueClosed = "channel closed";

// Re-key after this many bytes each way, or after an hour.
constexpr std::uint64_t kRekeyBytes = 1ull << 30;
constexpr std::uint32_t kRekeySeconds = 3600;
// libssh's own limit on the handshake; our connect budget always runs out first.
constexpr long kHandshakeLimitSeconds = 20;

// Stops the loop unless the connect got as far as handing it to a session.
struct LoopGuard {
    // Moving this pointer out disarms the guard: the destructor then finds null, and the new
    // holder has to stop the loop.
    std::shared_ptr<SshLoop> loop;
    ~LoopGuard() {
        if (loop) loop->stop(true);
    }
};

// Needs a finished key exchange, since the key is read from the session. An unknown key type is
// reported as "unknown"; a missing key, hash or fingerprint is a failure.
Result<ServerKey> describe_server_key(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) return fail(ssh_error_text(session));
    unsigned char* hash = nullptr;
    std::size_t hash_length = 0;
    int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_length);
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    ServerKey described{type ? type : "unknown", {}};
    // Freed before the hash result is checked, so the key is released on the failing path as well.
    ssh_key_free(key);
    if (rc != SSH_OK) return fail(ssh_error_text(session));
    char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_length);
    // The raw hash is needed only for the formatting above; released here, it is gone whether or
    // not that gave a text.
    ssh_clean_pubkey_hash(&hash);
    if (!fingerprint) return fail("could not format the host key fingerprint");
    described.fingerprint = fingerprint;
    ssh_string_free_char(fingerprint);
    return described;
}

// On the loop: options, TCP connect and key exchange. Answers the key the server presented.
Result<ServerKey> connect_transport(SshLoop& loop, const std::string& host, std::uint16_t port,
                                    const std::string& username) {
    ssh_session s = loop.session();
    // libssh reads these options through untyped pointers, so each variable must have the exact
    // width the option expects. The 16-bit port is widened to an int for that reason.
    int port_number = port;
    int off = 0, on = 1;
    long handshake_limit = kHandshakeLimitSeconds;
    std::uint64_t rekey_bytes = kRekeyBytes;
    std::uint32_t rekey_seconds = kRekeySeconds;
    // The user's ~/.ssh/config does not apply; host keys are our own store's business.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port_number) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_USER, username.c_str()) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &handshake_limit) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &on) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) != SSH_OK ||
        ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) != SSH_OK)
        return fail(ssh_error_text(s));
    // Opening the socket gets a 20-second limit of its own, and the loop adopts the socket before
    // the handshake starts on it.
    auto socket = ssh::open_transport_socket(host, port, std::chrono::seconds(handshake_limit));
    if (!socket) return fail(socket.error());
    if (auto adopted = loop.adopt_socket(*socket); !adopted) return fail(adopted.error());
    // The server names its signature algorithms during the handshake; key logins need them.
    ssh::begin_server_sig_algs_capture();
    if (ssh_connect(s) != SSH_OK) {
        // libssh's error may have replaced the reason the server gave for hanging up.
        if (auto reason = ssh::handshake_disconnect()) return fail(printable_text(*reason));
        return fail(ssh_error_text(s));
    }
    // The longer limit was for the handshake alone. From here libssh's blocking calls on this
    // session get the limit of a single step.
    long step_limit = ssh_timings().blocking_step.count();
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &step_limit);
    return describe_server_key(s);
}

// Exactly the method the request names; each branch reports its own steps and errors.
awaitable<Status> authenticate(SshLoop& loop, const SshConnectConfig& request, const ConnectLogSink& connect_log) {
    // The password is handled here; key files and the agent have their own coroutines. The agent
    // is the last case, taken when the request holds neither of the other two.
    if (const auto* password = std::get_if<SshPasswordAuth>(&request.auth)) {
        // Named, not a temporary of the co_await expression: GCC 12 mishandles captures there.
        std::function<Result<std::optional<std::string>>(SshLoop&)> job = [secret = password->password](SshLoop& l) {
            // A password login has no use for the captured signature algorithms, so the capture
            // ends before it. With the other methods it may last until `open_shell` or the second
            // connection's first job ends it.
            ssh::end_server_sig_algs_capture();
            return ssh::password_login(l.session(), secret);
        };
        // The answer has three forms: an error when the login could not be carried out, a text
        // when it was refused, and an empty optional on success. Only the refusal goes to the
        // connect log from here; the error is returned with a prefix.
        auto refusal = co_await loop.call<std::optional<std::string>>(std::move(job));
        if (!refusal) co_return fail(fmt::format("Password auth error: {}", refusal.error()));
        if (*refusal) {
            connect_log(**refusal);
            co_return fail(**refusal);
        }
        co_return Status{};
    }
    if (const auto* key = std::get_if<SshKeyFileAuth>(&request.auth))
        co_return co_await ssh::authenticate_key_file(loop, request.username, key->path, key->passphrase, connect_log);
    co_return co_await ssh::agent_authenticate(loop, request.username, connect_log);
}

// On the loop: the shell channel and its pump, installed before any output can come. The PTY,
// environment and shell requests go out from the pump, which reads their replies later.
Result<std::weak_ptr<ShellPump>> open_shell(SshLoop& loop, const SshConnectConfig& request, PumpParts parts) {
    ssh::end_server_sig_algs_capture();
    ssh_session s = loop.session();
    ssh_channel channel = ssh_channel_new(s);
    if (!channel) return fail(fmt::format("Failed to open channel: {}", ssh_error_text(s)));
    if (ssh_channel_open_session(channel) != SSH_OK) {
        // Taken before the channel is freed, so the text is still the one for the failed open.
        std::string error = ssh_error_text(s);
        ssh_channel_free(channel);
        return fail(fmt::format("Failed to open channel: {}", error));
    }
    // From here the pump owns the channel, which is why a failed request below returns without
    // freeing it. The loop gets the pump only after the requests were started, so a failure leaves
    // no owner behind in the loop.
    auto pump = std::make_shared<ShellPump>(std::move(parts), channel);
    ShellRequest shell{request.term, static_cast<int>(request.cols), static_cast<int>(request.rows)};
    if (auto failure = pump->send_shell_requests(loop, std::move(shell))) return fail(std::move(*failure));
    loop.add_owner(pump);
    loop.start_session_io();
    // A weak reference, because the caller must not keep the pump alive: it can finish before the
    // caller gets to use it, and has to be locked first.
    return std::weak_ptr<ShellPump>(pump);
}

// Waits for `attempt` under the connect budget, which counts only while no host-key question is
// open. Empty when the budget ran out.
awaitable<std::optional<Status>> under_connect_budget(awaitable<Status> attempt,
                                                      std::shared_ptr<std::atomic<bool>> prompt_pending) {
    auto executor = co_await asio::this_coro::executor;
    // Room for one outcome lets an attempt that ends after the budget deliver its result without a
    // receiver. Both sides share the object, so it outlives whichever of them ends first.
    auto done = std::make_shared<Oneshot<Status>>(executor, 1);
    // The attempt runs as a coroutine of its own, so giving up the wait does not end it; the
    // callers set their `abandoned` flag for that. An exception in it delivers no outcome, and the
    // wait below simply goes on counting.
    asio::co_spawn(
        executor,
        [](awaitable<Status> work, std::shared_ptr<Oneshot<Status>> done) -> awaitable<void> {
            Status outcome = co_await std::move(work);
            done->try_send(boost::system::error_code{}, std::move(outcome));
        }(std::move(attempt), done),
        [](std::exception_ptr) {});
    const auto& timings = ssh_timings();
    auto remaining = timings.connect_budget;
    for (;;) {
        // Each round waits at most one tick. With a budget of 10 s and a tick of 100 ms, for
        // example, a silent attempt is given up after 100 counted rounds, however many more passed
        // while a question was open.
        if (auto outcome = co_await receive_within<Status>(*done, timings.connect_tick)) co_return std::move(*outcome);
        // Looked at only when a tick has passed: a question answered in the middle of a tick
        // leaves that whole tick counted.
        if (prompt_pending->load()) continue;
        // The subtraction stops at zero even if the budget is no multiple of the tick: with 50 ms
        // left and a tick of 100 ms, 50 ms are taken.
        remaining -= std::min(remaining, timings.connect_tick);
        if (remaining.count() == 0) co_return std::nullopt;
    }
}

awaitable<Result<ServerKey>> open_transport(SshLoop& loop, const std::string& host, std::uint16_t port,
                                            const std::string& login) {
    // Captures by reference, so the strings must live until the call answers. Both callers see to
    // that: one holds them in its own coroutine frame, the other in the login it shares.
    std::function<Result<ServerKey>(SshLoop&)> job = [&](SshLoop& l) {
        return connect_transport(l, host, port, login);
    };
    auto key = co_await loop.call<ServerKey>(std::move(job));
    if (!key) co_return fail(fmt::format("Failed to connect to {}:{}: {}", host, port, key.error()));
    co_return std::move(*key);
}

// A plain memset on a string about to die may be optimized away; `OPENSSL_cleanse` is not. It
// covers this string's current bytes, not copies made elsewhere, and leaves the length unchanged.
void wipe_secret(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

// `handle` is still null when the connect fails between creating the session and handing it the
// loop; the connect's guard stops the loop in that case.
SshSession::~SshSession() {
    if (handle) handle->stop(true);
    sftp_slot->second.close();
}

SecondConnection::Login::Login(const SshConnectConfig& request, ServerKey host_key)
    : request(request), host_key(std::move(host_key)) {}

// Runs when the last holder lets go, so a second connection still being opened keeps its
// credentials readable after the session has dropped them.
SecondConnection::Login::~Login() {
    if (auto* password = std::get_if<SshPasswordAuth>(&request.auth)) wipe_secret(password->password);
    if (auto* key = std::get_if<SshKeyFileAuth>(&request.auth); key && key->passphrase) wipe_secret(*key->passphrase);
}

// Once closed, nothing is stored: the login dies with the argument, and its destructor wipes the
// secrets.
void SecondConnection::keep_login(std::unique_ptr<Login> login) {
    std::lock_guard guard(mutex_);
    if (!closed_) login_ = std::move(login);
}

void SecondConnection::forget_login() {
    // Declared before the guard, so it is destroyed after the mutex is released and the wiping
    // happens outside the lock. A second connection already running is not touched.
    std::shared_ptr<const Login> dropped;
    std::lock_guard guard(mutex_);
    dropped = std::move(login_);
}

std::shared_ptr<const SecondConnection::Login> SecondConnection::login() const {
    std::lock_guard guard(mutex_);
    return login_;
}

std::shared_ptr<SshLoop> SecondConnection::running() const {
    std::lock_guard guard(mutex_);
    // A loop that has stopped counts as none, which makes the next caller open a new connection.
    return loop_ && loop_->running() ? loop_ : nullptr;
}

// Takes the loop over in either case. After `close` it is stopped and refused; otherwise it
// replaces an earlier one, which is stopped. Both stops happen with the mutex released.
bool SecondConnection::adopt(std::shared_ptr<SshLoop> loop) {
    std::unique_lock guard(mutex_);
    if (closed_) {
        guard.unlock();
        loop->stop(true);
        return false;
    }
    auto previous = std::exchange(loop_, std::move(loop));
    guard.unlock();
    if (previous) previous->stop(true);
    return true;
}

void SecondConnection::close() {
    std::shared_ptr<SshLoop> loop;
    std::shared_ptr<const Login> login;
    {
        std::lock_guard guard(mutex_);
        // Stays set for good, so a connection still being opened is turned away by `adopt` later.
        // A repeated close finds both pointers empty and does nothing more, which matters because
        // shutdown and the session's destructor both call it.
        closed_ = true;
        loop = std::move(loop_);
        login = std::move(login_);
    }
    if (loop) loop->stop(true);
}

awaitable<Result<std::shared_ptr<SshLoop>>> open_second_connection(SecondConnection& second,
                                                                   const std::string& session_id) {
    if (auto running = second.running()) co_return running;
    // This reference is held to the end of the coroutine: `request` points into the login, and the
    // session may forget it during any of the waits below.
    auto login = second.login();
    if (!login) co_return fail(kConnectionClosed);
    const SshConnectConfig& request = login->request;
    log_info(kTarget, "Opening a second connection to {}:{} for the file work of session '{}'", request.host,
             request.port, session_id);
    LoopGuard guard{SshLoop::start(fmt::format("{}:{} (second connection)", request.host, request.port))};
    // A second reference, because the guard's own is moved away on adoption while the caller still
    // needs the loop as the result.
    auto loop = guard.loop;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);

    // The key must be the one the user trusted for the first connection; no credential leaves otherwise.
    auto attempt = [](std::shared_ptr<SshLoop> loop, std::shared_ptr<const SecondConnection::Login> login,
                      std::shared_ptr<std::atomic<bool>> abandoned) -> awaitable<Status> {
        const auto& request = login->request;
        auto key = co_await open_transport(*loop, request.host, request.port, request.username);
        if (!key) co_return fail(key.error());
        // The budget may have run out during the handshake, with nobody waiting for this result
        // any more.
        if (abandoned->load()) co_return fail(kConnectionClosed);
        if (*key != login->host_key) {
            log_warn(kTarget, "The second connection to {}:{} showed another host key ({} {}) than the first ({} {})",
                     request.host, request.port, key->algorithm, key->fingerprint, login->host_key.algorithm,
                     login->host_key.fingerprint);
            co_return fail(kHostKeyChanged);
        }
        co_return Status{};
    }(loop, login, abandoned);
    // Nobody is asked anything here, so the whole budget counts.
    auto never_asked = std::make_shared<std::atomic<bool>>(false);
    auto connected = co_await under_connect_budget(std::move(attempt), never_asked);
    if (!connected) {
        abandoned->store(true);
        co_return fail(fmt::format("Connection to {}:{} timed out after 10 seconds", request.host, request.port));
    }
    if (!*connected) co_return fail(connected->error());

    ConnectLogSink to_log = [](const std::string& line) { log_debug(kTarget, "Second connection: {}", line); };
    if (auto authenticated = co_await authenticate(*loop, request, to_log); !authenticated)
        co_return fail(authenticated.error());
    // There is no shell here, so this job does the two remaining steps that `open_shell` does for
    // the first connection.
    std::function<Result<bool>(SshLoop&)> start_io = [](SshLoop& l) -> Result<bool> {
        ssh::end_server_sig_algs_capture();
        l.start_session_io();
        return true;
    };
    if (auto started = co_await loop->call<bool>(std::move(start_io)); !started) co_return fail(started.error());
    // The session may have closed while this connection was logging in. `adopt` has then stopped
    // the loop already, and the emptied guard has nothing left to do.
    if (!second.adopt(std::move(guard.loop))) co_return fail(kConnectionClosed);
    log_info(kTarget, "Second connection to {}:{} ready for session '{}'", request.host, request.port, session_id);
    co_return loop;
}

// An account is the host key plus the user name; host and port do not count. Sessions opened
// through a DNS name and through the bare IP address compare equal when key and user match.
ServerAccount server_account(const SshSession& session) { return {session.host_key_fingerprint, session.username}; }

bool same_server_account(const SshSession& a, const SshSession& b) { return server_account(a) == server_account(b); }

awaitable<Status> ControlQueue::send(SessionControl message) {
    // Waits while the queue has no room. `as_tuple` turns a closed queue into an error code
    // instead of an exception.
    auto [ec] =
        co_await channel_.async_send(boost::system::error_code{}, std::move(message), asio::as_tuple(use_awaitable));
    if (ec) co_return fail(kQueueClosed);
    // Woken after the message is queued, so the turn this causes can find it. The queue holds the
    // loop weakly, and a loop already gone is skipped.
    if (auto loop = loop_.lock()) loop->wake();
    co_return Status{};
}

std::optional<SessionControl> ControlQueue::try_receive() {
    std::optional<SessionControl> message;
    // The handler runs inside this call or not at all, so nothing waits. An empty result means
    // either no message or a closed queue; the two look the same to the caller.
    channel_.try_receive([&](boost::system::error_code ec, SessionControl value) {
        if (!ec) message = std::move(value);
    });
    return message;
}

awaitable<Result<std::shared_ptr<SshSession>>> ssh_connect_flow(const SshConnectConfig& request, AppState& state,
                                                                const std::string& session_id, const SshSinks& sinks) {
    auto [host, port] = parse_host_input(request.host, request.port);
    const std::string username(trim_unicode_space(request.username));
    log_info(kTarget, "Connecting to SSH server at {}:{} as '{}'", host, port, username);
    const ConnectLogSink& connect_log = sinks.connect_log;
    connect_log(fmt::format("Connecting to SSH server at {}:{}...", host, port));
    connect_log("Establishing TCP socket & SSH transport handshake...");

    SshClientHandler handler = new_ssh_handler(sinks.host_key, host, port);
    LoopGuard guard{SshLoop::start(fmt::format("{}:{}", host, port))};
    auto loop = guard.loop;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);

    // The transport, then the host key; no credential leaves before the key is trusted.
    auto accepted = std::make_shared<ServerKey>();
    // Captures nothing and takes everything as parameters, which are kept in the coroutine's
    // frame: after a timeout the attempt can outlive this function and its locals.
    auto attempt = [](std::shared_ptr<SshLoop> loop, SshClientHandler handler, std::string host, std::uint16_t port,
                      std::string login, std::shared_ptr<std::atomic<bool>> abandoned,
                      std::shared_ptr<ServerKey> accepted) -> awaitable<Status> {
        auto key = co_await open_transport(*loop, host, port, login);
        if (!key) co_return fail(key.error());
        // Checked before the key is judged, so a connection already given up does not put a
        // host-key question to the user.
        if (abandoned->load()) co_return fail(kConnectionClosed);
        if (!co_await check_server_key(handler, *key)) co_return fail("host key not accepted");
        *accepted = std::move(*key);
        co_return Status{};
    }(loop, handler, host, port, request.username, abandoned, accepted);

    // The handler shares this flag, so the time the user spends on a host-key question is not
    // charged to the budget.
    auto connected = co_await under_connect_budget(std::move(attempt), handler.prompt_pending);
    if (!connected) {
        abandoned->store(true);
        co_return fail(fmt::format("Connection to {}:{} timed out after 10 seconds", host, port));
    }
    if (!*connected) {
        // The handler's own reason, if it has one, replaces the general text from the attempt and
        // also goes to the connect log.
        if (auto reason = handler.take_failure()) {
            connect_log(*reason);
            co_return fail(*reason);
        }
        co_return fail(connected->error());
    }

    connect_log(fmt::format("Authenticating as '{}' ({})...", request.username, auth_method_label(request.auth)));
    if (auto authenticated = co_await authenticate(*loop, request, connect_log); !authenticated)
        co_return fail(authenticated.error());
    connect_log("Authentication verified. Opening channel & requesting PTY shell...");

    auto session = std::make_shared<SshSession>();
    session->session_id = session_id;
    session->host = host;
    session->port = port;
    session->username = username;
    // Copied here because the accepted key is moved into the kept login further down.
    session->host_key_fingerprint = accepted->fingerprint;
    session->control_tx = std::make_shared<ControlQueue>(co_await asio::this_coro::executor, loop);
    // The pump gets the same shared objects as the session, such as the `closed` flag and the
    // control queue, but not the session itself, so it does not keep the session alive.
    PumpParts parts{sinks.terminal,           &state,          session_id,         session->control_tx,
                    session->terminal_output, session->closed, session->sftp_slot, session->transfer_channels,
                    session->terminal_channel};
    std::function<Result<std::weak_ptr<ShellPump>>(SshLoop&)> open_job = [&request, parts](SshLoop& l) {
        return open_shell(l, request, parts);
    };
    auto pump = co_await loop->call<std::weak_ptr<ShellPump>>(std::move(open_job));
    if (!pump) co_return fail(pump.error());
    connect_log("PTY Shell ready. Connection established.");
    // Posted after the line above, so shell output held back until now follows the ready message.
    // The pump may have finished in between, hence the lock.
    loop->post([pump = *pump](SshLoop* l) {
        if (auto live = pump.lock(); live && l) live->begin();
    });
    // The session now has to stop the loop. Every return before this point leaves that to the
    // guard.
    session->handle = std::move(guard.loop);
    auto login = std::make_unique<SecondConnection::Login>(request, std::move(*accepted));
    // The kept request gets the parsed host and port, because the second connection uses them as
    // they are and does not parse the input again.
    login->request.host = host;
    login->request.port = port;
    session->sftp_slot->second.keep_login(std::move(login));
    co_return session;
}

awaitable<Result<std::string>> ssh_connect(AppState& state, SshSinks sinks, const SshConnectConfig& request) {
    // Made before connecting because the pump carries the id from its creation. The map gets its
    // entry only after success, and its lock is not held while the connection is being set up.
    std::string session_id = new_uuid_v4();
    auto session = co_await ssh_connect_flow(request, state, session_id, sinks);
    if (!session) co_return fail(session.error());
    {
        auto guard = co_await write_lock(state.ssh_sessions.lock);
        state.ssh_sessions.map[session_id] = std::move(*session);
    }
    co_return session_id;
}

// Success means the bytes were queued, not that the server has received them. Resizes use the same
// queue and so keep their place among the input.
awaitable<Status> write_stdin(SshSession& session, std::vector<std::uint8_t> bytes) {
    // Converted outside the co_await expression: GCC 12 mishandles converted temporaries there.
    SessionControl message = StdinControl{std::move(bytes)};
    auto sent = co_await session.control_tx->send(std::move(message));
    if (!sent) co_return fail(fmt::format("Failed to send STDIN: {}", sent.error()));
    co_return Status{};
}

awaitable<Status> resize_pty(SshSession& session, std::uint32_t cols, std::uint32_t rows) {
    SessionControl message = ResizeControl{cols, rows};
    auto sent = co_await session.control_tx->send(std::move(message));
    if (!sent) co_return fail(fmt::format("Failed to resize PTY: {}", sent.error()));
    co_return Status{};
}

namespace {

// The SFTP sessions may still be in use (a start or a request that waits for the server): their
// holders let go once the stopped connection has failed them.
awaitable<void> release_sftp_sessions(std::shared_ptr<SshSession> session) {
    // The activity ends however this task ends.
    struct ActivityEnd {
        ~ActivityEnd() { ssh_activity_end(); }
    } activity_end;
    {
        // The two locks are taken one after the other, never together. Each is awaited, so a
        // request still holding one delays this task but not the caller of the shutdown.
        auto guard = co_await lock_mutex(session->sftp_slot->mutex);
        session->sftp_slot->session.reset();
    }
    {
        auto guard = co_await lock_mutex(session->transfer_channels->mutex);
        session->transfer_channels->channels.clear();
    }
    // Let go here rather than with the parameters, which outlive the locals: the session's
    // destructor, if this is the last reference, then runs before `activity_end` reports the end.
    session.reset();
}

}  // namespace

// Expects a session whose connect completed, since `handle` is used without a null check. Returns
// without waiting for the SFTP objects to be released.
void shutdown_ssh_session(std::shared_ptr<SshSession> session) {
    session->closed->store(true);
    {
        std::lock_guard guard(session->terminal_output->mutex);
        session->terminal_output->output_channel.reset();
    }
    // Stopped first, so whatever waits on this connection fails now rather than at its deadline.
    // The pump flushes and closes the shell without reporting an exit; a pump already gone is fine.
    session->handle->stop(true);
    session->sftp_slot->second.close();
    // Counted before the task is spawned, so there is no gap in which the pending release goes
    // unnoticed; the task itself ends the activity.
    ssh_activity_begin();
    spawn_task(release_sftp_sessions(std::move(session)));
}

}  // namespace quillora
