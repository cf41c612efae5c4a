// The transport beneath the FTP protocol: one TCP connection, optionally carrying TLS, with a
// deadline on every operation. Each socket runs its own private I/O context on the calling thread,
// so the synchronous client never blocks past a deadline and needs no thread of its own.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ftp/error.hpp"

namespace quillora {

class TlsConfig;

using FtpClock = std::chrono::steady_clock;
using FtpDeadline = FtpClock::time_point;

// Raised once when the session that owns these connections is closed: every wait on one of them
// ends within a fraction of a second, and no new one opens.
using FtpSessionStop = std::shared_ptr<std::atomic<bool>>;

class FtpSocket {
public:
    // Opens a TCP connection; a host name is resolved first (an address literal is not).
    static FtpResult<std::unique_ptr<FtpSocket>> connect(const std::string& host, std::uint16_t port,
                                                         FtpDeadline deadline, FtpSessionStop stop = {});
    static FtpResult<std::unique_ptr<FtpSocket>> connect(const boost::asio::ip::address& address, std::uint16_t port,
                                                         FtpDeadline deadline, FtpSessionStop stop = {});
    // Another connection to this one's peer, on `port`, that runs on this one's I/O context: a
    // data connection then opens no context of its own. Both are used by one thread at a time.
    FtpResult<std::unique_ptr<FtpSocket>> connect_beside(std::uint16_t port, FtpDeadline deadline,
                                                         FtpSessionStop stop = {}) const;
    ~FtpSocket();
    FtpSocket(const FtpSocket&) = delete;
    FtpSocket& operator=(const FtpSocket&) = delete;

    // At least one byte, or 0 at the end of the stream (also a TLS peer that just hung up). A
    // `stop` that answers true while a read or write waits ends it as a time-out would.
    FtpResult<std::size_t> read_some(std::span<char> into, FtpDeadline deadline,
                                     const std::function<bool()>& stop = {});
    FtpStatus write_all(std::string_view bytes, FtpDeadline deadline, const std::function<bool()>& stop = {});
    // As much of `bytes` as the connection takes at once, never waiting; nothing over TLS. For
    // bytes sent ahead of an answer that may refuse them: a peer that never reads costs no wait.
    std::size_t send_now(std::string_view bytes);

    // Runs the TLS handshake; everything after it travels inside TLS.
    FtpStatus start_tls(std::shared_ptr<TlsConfig> config, const std::string& server_name, bool resume,
                        FtpDeadline deadline);
    // Sends close_notify and waits for the peer's answer or its close. Failures are ignored: this
    // is what keeps the TLS session resumable for the next data connection.
    void shutdown_tls(FtpDeadline deadline);
    void close();
    // The connection stays usable after its session was stopped: for the farewell of one that
    // its caller alone holds.
    void forget_session_stop();

    bool is_tls() const;
    bool tls_session_reused() const;
    std::string tls_version() const;
    boost::asio::ip::address peer_address() const;

private:
    struct Impl;
    explicit FtpSocket(std::unique_ptr<Impl> impl);
    static FtpResult<std::unique_ptr<FtpSocket>> open(std::unique_ptr<Impl> impl,
                                                      const boost::asio::ip::address& address, std::uint16_t port,
                                                      FtpDeadline deadline, FtpSessionStop stop);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora
