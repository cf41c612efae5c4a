// An SFTP version 3 client on one session channel of an SSH connection. The channel lives on the
// connection's owner loop; callers on any thread send requests and await their replies. Any number
// of requests may be outstanding at once, each with its own deadline.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/codec.hpp"
#include "sftp/protocol/server_traits.hpp"

namespace quillora {

class SshLoop;

namespace sftp {

class SftpChannel;  // the loop side

// The texts of a session that can no longer carry requests.
inline constexpr const char* kChannelClosed = "SFTP channel closed by the server";
inline constexpr const char* kRequestTimedOut = "SFTP request timed out";

// Builds a request packet from the id the session gives it.
using Encoder = std::move_only_function<Packet(std::uint32_t id)>;
// Receives a reply on the connection's loop thread: it must be quick and never block.
using ReplyHandler = std::move_only_function<void(Result<ServerPacket>)>;

// How the start of a session went; the caller words the failure.
struct OpenFailure {
    enum class Step { Channel, Subsystem, Start, TimedOut } step;
    std::string detail;  // libssh's or the SFTP layer's text
};

}  // namespace sftp

struct SftpSession {
    using Clock = std::chrono::steady_clock;

    SftpSession(std::shared_ptr<sftp::SftpChannel> channel, std::weak_ptr<SshLoop> loop);
    ~SftpSession();
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // One request; nothing as `timeout` means no deadline. Fails with the channel's end text once
    // the session has closed.
    awaitable<Result<sftp::ServerPacket>> request(sftp::Encoder encode,
                                                  std::optional<Clock::duration> timeout = std::nullopt);
    // The same without awaiting: `done` runs on the loop thread (or at once, when the session has
    // ended). For pipelines that keep many requests in flight.
    void send(sftp::Encoder encode, std::optional<Clock::duration> timeout, sftp::ReplyHandler done);
    // Several requests that leave in this order with one wake of the loop, so they travel in one
    // write (a small file's WRITE, CLOSE and SETSTAT).
    struct Request {
        sftp::Encoder encode;
        sftp::ReplyHandler done;
    };
    void send_together(std::vector<Request> requests, std::optional<Clock::duration> timeout);

    // False once the channel has closed, failed or lost its connection.
    bool is_open() const;
    const sftp::VersionReply& version() const;
    // The server's limits@openssh.com answer; zeros when it gave none.
    const sftp::Limits& limits() const;
    // What the server's version banner tells of it.
    const sftp::ServerTraits& traits() const;
    // The largest READ and WRITE length to ask for: the server's limits, else 32 KiB (for WRITEs,
    // what the server's kind is known to take, sftp::server_traits).
    std::uint32_t read_chunk() const;
    std::uint32_t write_chunk() const;

private:
    std::shared_ptr<sftp::SftpChannel> channel_;
    std::weak_ptr<SshLoop> loop_;
};

// Opens a session channel on the connection, requests the "sftp" subsystem and starts the
// protocol (version exchange, then the server's limits when it offers them), the start bounded by
// `start_limit`. Logs nothing.
awaitable<std::expected<std::shared_ptr<SftpSession>, sftp::OpenFailure>> start_sftp_session(
    std::shared_ptr<SshLoop> loop, std::chrono::steady_clock::duration start_limit);

}  // namespace quillora
