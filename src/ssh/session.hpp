// One open SSH connection with its interactive shell, as the rest of the backend sees it.
#pragma once
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/server_account.hpp"
#include "core/sinks.hpp"
#include "ssh/client.hpp"
#include "ssh/connect_config.hpp"
#include "ssh/loop.hpp"
#include "ssh/terminal_output.hpp"

namespace quillora {

struct SftpSession;  // an SFTP client over a channel of the connection (src/sftp)

struct StdinControl {
    std::vector<std::uint8_t> bytes;
};
struct ResizeControl {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};
using SessionControl = std::variant<StdinControl, ResizeControl>;

// Carries input and resizes to the shell pump; senders wait while it is full.
class ControlQueue {
public:
    static constexpr std::size_t kCapacity = 512;
    ControlQueue(asio::any_io_executor executor, std::weak_ptr<SshLoop> loop)
        : channel_(std::move(executor), kCapacity), loop_(std::move(loop)) {}

    // Fails with "channel closed" once the pump has ended.
    awaitable<Status> send(SessionControl message);
    // The pump's side: the next message without waiting.
    std::optional<SessionControl> try_receive();
    void close() { channel_.close(); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code, SessionControl)> channel_;
    std::weak_ptr<SshLoop> loop_;
};

// The slots for SFTP sessions live with the connection they ride on, so a disconnect drops them with
// it; the SFTP layer (src/sftp/sessions) opens and hands them out, this layer only holds them.

// A server may give each connection a single session channel, which the terminal holds: the file
// work then rides on a second connection to it, made with the same login, on a server that must
// show the key trusted for the first. The login (secrets included) is kept only while such a
// connection may still be needed, and wiped when it goes.
class SecondConnection {
public:
    struct Login {
        SshConnectConfig request;  // host and port as the first connection parsed them
        ServerKey host_key;        // what the first connection showed and the user trusted
        Login(const SshConnectConfig& request, ServerKey host_key);
        ~Login();
        Login(const Login&) = delete;
        Login& operator=(const Login&) = delete;
    };

    SecondConnection() = default;
    SecondConnection(const SecondConnection&) = delete;
    SecondConnection& operator=(const SecondConnection&) = delete;
    ~SecondConnection() { close(); }

    void keep_login(std::unique_ptr<Login> login);
    // The first connection has room for the file work: no second one will be made.
    void forget_login();
    // The login while it is kept, else null; a holder keeps it from being wiped until it lets go.
    std::shared_ptr<const Login> login() const;
    // The connection while it runs, else null.
    std::shared_ptr<SshLoop> running() const;
    // Takes a new connection on; false (and the connection stopped) once closed.
    bool adopt(std::shared_ptr<SshLoop> loop);
    // Ends the connection (when there is one) and lets go of the login, for good.
    void close();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Login> login_;
    std::shared_ptr<SshLoop> loop_;
    bool closed_ = false;
};

// The running second connection, or a new one: transport, then the host key, which must be the
// one kept (nothing is sent otherwise, and the refusal is kHostKeyChanged), then the kept login.
// Callers take turns (the primary SFTP slot's lock); nothing goes to the connect log.
awaitable<Result<std::shared_ptr<SshLoop>>> open_second_connection(SecondConnection& second,
                                                                   const std::string& session_id);

// The connection's primary SFTP session, opened on first use, and the second connection that
// carries it when the first has no room.
struct SftpSlot {
    AsyncMutex mutex;
    std::shared_ptr<SftpSession> session;
    SecondConnection second;
};

// Extra SFTP sessions that file transfers take in turn.
struct TransferChannels {
    AsyncMutex mutex;
    std::vector<std::shared_ptr<SftpSession>> channels;
    // The server's last refusal of a channel for another, and how many were open then.
    struct Refusal {
        std::size_t beside;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Refusal> refused;
};

// Where the terminal's channel stands: its requests still unanswered, kept by a running shell, or
// given back to the server (refused, or the connection ended). A server that holds few channels
// counts it until it is given back.
enum class TerminalChannel { Asking, Kept, GivenBack };

struct SshSession {
    std::string session_id;
    std::string host;
    std::uint16_t port = 0;
    std::string username;  // trimmed
    // The SHA-256 fingerprint of the host key accepted at connect: it names the server where its
    // address cannot, as one server is reached through several (a forwarded port, a name and its IP).
    std::string host_key_fingerprint;
    // The connection's owner loop: every libssh call for it runs there (channel opens included).
    std::shared_ptr<SshLoop> handle;
    std::shared_ptr<ControlQueue> control_tx;
    std::shared_ptr<SftpSlot> sftp_slot = std::make_shared<SftpSlot>();
    std::shared_ptr<TransferChannels> transfer_channels = std::make_shared<TransferChannels>();
    std::atomic<std::uint64_t> transfer_cursor{0};
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TerminalOutput> terminal_output = std::make_shared<TerminalOutput>();
    std::shared_ptr<std::atomic<TerminalChannel>> terminal_channel =
        std::make_shared<std::atomic<TerminalChannel>>(TerminalChannel::Asking);

    SshSession() = default;
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;
    // The last holder ends the connection.
    ~SshSession();
};

// The server and account a session reached, whatever address it went through.
ServerAccount server_account(const SshSession& session);
// One server and account, whatever address each session reached it through.
bool same_server_account(const SshSession& a, const SshSession& b);

// Where a connection reports: the connect's steps, the host-key questions, and the shell's output
// and end for as long as the session lives.
struct SshSinks {
    ConnectLogSink connect_log;
    HostKeySink host_key;
    TerminalSink terminal;
};

// Connects, checks the host key, authenticates, opens the shell and starts its pump. Reports each
// step to the connect log.
awaitable<Result<std::shared_ptr<SshSession>>> ssh_connect_flow(const SshConnectConfig& request, AppState& state,
                                                                const std::string& session_id, const SshSinks& sinks);

// `ssh_connect`: a new session id, the flow, and the session registered under that id.
awaitable<Result<std::string>> ssh_connect(AppState& state, SshSinks sinks, const SshConnectConfig& request);

awaitable<Status> write_stdin(SshSession& session, std::vector<std::uint8_t> bytes);
awaitable<Status> resize_pty(SshSession& session, std::uint32_t cols, std::uint32_t rows);

// Ends a session that was taken out of `ssh_sessions`: no exit reported, nothing at all.
// Returns at once: the connection ends on its own loop and the rest is released in the background
// (counted as SSH activity), so a server that stopped answering holds up nobody.
void shutdown_ssh_session(std::shared_ptr<SshSession> session);

}  // namespace quillora
