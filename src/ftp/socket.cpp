/*
 * Turns Asio's asynchronous operations into blocking calls with a deadline. Resolving, connecting,
 * reading, writing and the TLS steps all go through Impl::run, which drives the I/O context until
 * the operation completes, time runs out or a stop is raised. When a connect, read, write or
 * handshake fails, Impl::fail closes the socket and keeps the error in `broken`, which later calls
 * look at first. An orderly end of the stream is kept apart in `at_end`, since it is no failure.
 */
#include "ftp/socket.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ftp/tls.hpp"

namespace quillora {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The order of the members matters: the socket needs the context and the TLS stream refers to the
// socket, so they are destroyed in reverse. The TLS stream and the message callback hold addresses
// inside this object, so it must stay where it was allocated.
struct FtpSocket::Impl {
    explicit Impl(std::shared_ptr<asio::io_context> context = std::make_shared<asio::io_context>(1))
        : io_context(std::move(context)), io(*io_context), socket(io) {}

    // Shared by a control connection and its data connections, which one thread uses in turn.
    std::shared_ptr<asio::io_context> io_context;
    asio::io_context& io;
    tcp::socket socket;
    std::shared_ptr<TlsConfig> tls_config;
    // Empty until start_tls. It wraps the socket by reference, so cancelling or closing the socket
    // also ends TLS operations.
    std::optional<ssl::stream<tcp::socket&>> tls;
    asio::ip::address peer;
    FtpSessionStop session_stop;
    // The failure that ended the connection; every later operation answers it again.
    std::optional<FtpError> broken;
    // The peer ended the stream; a TLS shutdown is still due.
    bool at_end = false;
    // The last record header read on a control stream: a server may leave TLS to write its last
    // words in plain text (vsftpd, out of passive ports: "500 OOPS: vsf_sysutil_bind").
    std::array<char, 5> last_header{};
    bool header_seen = false;

    // OpenSSL calls this for each protocol message; only the five-byte headers of received records
    // are kept. They must be saved here because the record layer has already consumed them when it
    // reports an error. For a plain "500 OOPS" they are "500 O".
    static void on_tls_message(int write_p, int, int content_type, const void* bytes, std::size_t length, SSL*,
                               void* self) {
        if (write_p || content_type != SSL3_RT_HEADER || length < 5) return;
        auto& impl = *static_cast<Impl*>(self);
        std::memcpy(impl.last_header.data(), bytes, impl.last_header.size());
        impl.header_seen = true;
    }

    // Such a reply where a TLS record belongs: its words tell the user what happened, where the
    // record layer would only say "wrong version number". The connection is gone all the same.
    std::optional<FtpError> clear_text_reply(const error_code& ec) {
        if (!tls || !header_seen ||
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) != SSL_R_WRONG_VERSION_NUMBER)
            return std::nullopt;
        // Three digits and a space or hyphen mark an FTP reply, so "500 O" passes while other
        // bytes keep the ordinary TLS error.
        std::string line(last_header.begin(), last_header.end());
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (!digit(line[0]) || !digit(line[1]) || !digit(line[2]) || (line[3] != ' ' && line[3] != '-'))
            return std::nullopt;
        // The rest of the line waits where the record layer stopped reading.
        char rest[512];
        const int n = BIO_read(SSL_get_rbio(tls->native_handle()), rest, sizeof rest);
        if (n > 0) line.append(rest, static_cast<std::size_t>(n));
        // Without a line end, find_first_of answers npos, the largest value, and min keeps the
        // whole line. The first four characters were checked above, so a cut falls at index 4 or
        // later and substr(4) stays in range.
        line.resize(std::min(line.size(), line.find_first_of("\r\n")));
        return clear_text_reply_error((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'), line.substr(4));
    }

    // Starts one asynchronous operation through `start(handler)` and runs the private context
    // until it completes or the deadline passes; the latter cancels it and breaks the socket.
    // A `stop` given is asked every kStopPoll; its true ends the operation as the deadline does.
    template <class Start>
    error_code run(FtpDeadline deadline, bool& timed_out, Start&& start, const std::function<bool()>& stop = {}) {
        constexpr auto kStopPoll = std::chrono::milliseconds(200);
        const bool polled = stop || session_stop;
        auto stopped = [&] { return session_stopped() || (stop && stop()); };
        // Nothing is started for a session already stopped. It is reported as timed out, and
        // fail() tells the two apart by asking session_stopped() first.
        if (session_stopped()) {
            timed_out = true;
            return asio::error::operation_aborted;
        }
        std::optional<error_code> result;
        // A context that ran out of work stays stopped and would run no handler until restarted.
        io.restart();
        // The trailing pack swallows whatever else a handler receives, such as a byte count or an
        // endpoint, so one handler fits every operation.
        start([&result](const error_code& ec, auto&&...) { result = ec; });
        while (!result) {
            // With 30 seconds left and a stop to watch, the wait ends after 200 ms to ask again;
            // with 50 ms left it ends at the deadline.
            const FtpDeadline wake = polled ? std::min(deadline, FtpClock::now() + kStopPoll) : deadline;
            // One handler run need not be the completion: a TLS read or a long write takes several
            // inner steps, so the loop looks at `result` again.
            if (io.run_one_until(wake) > 0) continue;
            if (FtpClock::now() >= deadline || stopped()) {
                timed_out = true;
                error_code ignored;
                socket.cancel(ignored);
                io.restart();
                // Cancelling only queues the handler. It still writes to `result` and to the
                // caller's locals, so it must run before this frame is left. The operation may
                // even have succeeded meanwhile, which is why callers test `timed_out` as well as
                // the error code.
                while (!result && io.run_one() > 0) {}
                break;
            }
            io.restart();
        }
        return result.value_or(asio::error::operation_aborted);
    }

    bool session_stopped() const { return session_stop && session_stop->load(); }

    FtpError describe(const error_code& ec) {
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
            ec == asio::error::broken_pipe)
            return ec == asio::error::eof || ec == ssl::error::stream_truncated ? closed_error() : socket_error(ec);
        if (ec.category() == asio::error::get_ssl_category()) {
            // The plain-text reply is tried first because it says more than the TLS error.
            // Otherwise the certificate check's own reason is added when it did not pass.
            if (auto reply = clear_text_reply(ec)) return *reply;
            std::string detail = ec.message();
            if (tls) {
                long verify = SSL_get_verify_result(tls->native_handle());
                if (verify != X509_V_OK) detail += ": " + std::string(X509_verify_cert_error_string(verify));
            }
            return tls_error(detail);
        }
        return socket_error(ec);
    }

    FtpError fail(const error_code& ec, bool timed_out) {
        // The order decides the message: run() reports a stopped session as a time-out too, so the
        // session is asked first. A caller's own `stop` comes out as a time-out.
        FtpError error = session_stopped() ? session_closed_error() : timed_out ? timeout_error() : describe(ec);
        broken = error;
        error_code ignored;
        socket.close(ignored);
        // OpenSSL's error queue belongs to the thread, so an entry left behind could be taken for
        // a failure of the next connection used on it.
        ERR_clear_error();
        return error;
    }
};

FtpSocket::FtpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
FtpSocket::~FtpSocket() = default;

FtpResult<std::unique_ptr<FtpSocket>> FtpSocket::connect(const asio::ip::address& address, std::uint16_t port,
                                                         FtpDeadline deadline, FtpSessionStop stop) {
    return open(std::make_unique<Impl>(), address, port, deadline, std::move(stop));
}

FtpResult<std::unique_ptr<FtpSocket>> FtpSocket::connect_beside(std::uint16_t port, FtpDeadline deadline,
                                                                FtpSessionStop stop) const {
    // The address is the one this connection reached; the caller chooses only the port.
    return open(std::make_unique<Impl>(impl_->io_context), impl_->peer, port, deadline, std::move(stop));
}

FtpResult<std::unique_ptr<FtpSocket>> FtpSocket::open(std::unique_ptr<Impl> impl, const asio::ip::address& address,
                                                      std::uint16_t port, FtpDeadline deadline, FtpSessionStop stop) {
    // Set before run(), which would otherwise not notice a stop during the connect.
    impl->session_stop = std::move(stop);
    bool timed_out = false;
    tcp::endpoint endpoint(address, port);
    error_code ec =
        impl->run(deadline, timed_out, [&](auto handler) { impl->socket.async_connect(endpoint, handler); });
    if (ec || timed_out) return ftp_fail(impl->fail(ec, timed_out));
    impl->peer = address;
    // Commands are small, so they are sent without waiting to be gathered. The error code is not
    // looked at: a refused option does not fail the connection.
    impl->socket.set_option(tcp::no_delay(true), ec);
    return std::unique_ptr<FtpSocket>(new FtpSocket(std::move(impl)));
}

FtpResult<std::unique_ptr<FtpSocket>> FtpSocket::connect(const std::string& host, std::uint16_t port,
                                                         FtpDeadline deadline, FtpSessionStop stop) {
    error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) return connect(literal, port, deadline, std::move(stop));

    auto impl = std::make_unique<Impl>();
    impl->session_stop = std::move(stop);
    tcp::resolver resolver(impl->io);
    tcp::resolver::results_type endpoints;
    bool timed_out = false;
    ec = impl->run(deadline, timed_out, [&](auto handler) {
        resolver.async_resolve(host, std::to_string(port),
                               [&endpoints, handler](const error_code& e, tcp::resolver::results_type r) mutable {
                                   endpoints = std::move(r);
                                   handler(e);
                               });
    });
    if (timed_out) {
        resolver.cancel();
        return ftp_fail(impl->session_stopped() ? session_closed_error() : timeout_error());
    }
    if (ec) return ftp_fail(socket_error(ec));
    // The deadline is a point in time, shared by the lookup and all addresses tried in turn: of 30
    // seconds, a 10 second lookup leaves 20.
    ec = impl->run(deadline, timed_out, [&](auto handler) { asio::async_connect(impl->socket, endpoints, handler); });
    if (ec || timed_out) return ftp_fail(impl->fail(ec, timed_out));
    // Only the socket knows which of the resolved addresses answered; connect_beside needs it
    // later.
    impl->peer = impl->socket.remote_endpoint(ec).address();
    impl->socket.set_option(tcp::no_delay(true), ec);
    return std::unique_ptr<FtpSocket>(new FtpSocket(std::move(impl)));
}

FtpResult<std::size_t> FtpSocket::read_some(std::span<char> into, FtpDeadline deadline,
                                            const std::function<bool()>& stop) {
    Impl& s = *impl_;
    if (s.broken) return ftp_fail(*s.broken);
    // Once the end was seen, each further read answers 0 without touching the connection.
    if (s.at_end) return 0;
    std::size_t count = 0;
    bool timed_out = false;
    auto buffer = asio::buffer(into.data(), into.size());
    error_code ec = s.run(
        deadline, timed_out,
        [&](auto handler) {
            auto done = [&count, handler](const error_code& e, std::size_t n) mutable {
                count = n;
                handler(e);
            };
            if (s.tls)
                s.tls->async_read_some(buffer, done);
            else
                s.socket.async_read_some(buffer, done);
        },
        stop);
    // Checked before the failure branch, so `broken` stays empty and shutdown_tls can still run.
    if (!timed_out && (ec == asio::error::eof || ec == ssl::error::stream_truncated)) {
        s.at_end = true;
        return count;
    }
    if (ec || timed_out) return ftp_fail(s.fail(ec, timed_out));
    // TLS hands out one record (16 KiB) per read: take what has arrived meanwhile as well, so a
    // large buffer fills as it does on a plain connection.
    while (s.tls && count < into.size()) {
        // Stops when OpenSSL holds no decrypted bytes and the socket has none waiting. With a 64
        // KiB buffer and three full records arrived, the first read brings 16 KiB and this loop
        // the rest, 48 KiB in all.
        error_code probe;
        if (SSL_pending(s.tls->native_handle()) <= 0 && s.socket.available(probe) == 0) break;
        std::size_t more = 0;
        auto rest = asio::buffer(into.data() + count, into.size() - count);
        ec = s.run(deadline, timed_out, [&](auto handler) {
            s.tls->async_read_some(rest, [&more, handler](const error_code& e, std::size_t n) mutable {
                more = n;
                handler(e);
            });
        });
        // Added before the error is looked at, so bytes that came with the end of the stream are
        // kept.
        count += more;
        if (!timed_out && (ec == asio::error::eof || ec == ssl::error::stream_truncated)) {
            s.at_end = true;
            break;
        }
        if (ec || timed_out) {
            (void)s.fail(ec, timed_out);  // the next read answers it; these bytes go first
            break;
        }
    }
    return count;
}

FtpStatus FtpSocket::write_all(std::string_view bytes, FtpDeadline deadline, const std::function<bool()>& stop) {
    Impl& s = *impl_;
    if (s.broken) return ftp_fail(*s.broken);
    bool timed_out = false;
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    error_code ec = s.run(
        deadline, timed_out,
        [&](auto handler) {
            if (s.tls)
                asio::async_write(*s.tls, buffer, handler);
            else
                asio::async_write(s.socket, buffer, handler);
        },
        stop);
    // A failure can leave part of the bytes sent, with no count for the caller. The connection is
    // therefore given up rather than resumed in mid-command.
    if (ec || timed_out) return ftp_fail(s.fail(ec, timed_out));
    return {};
}

FtpStatus FtpSocket::start_tls(std::shared_ptr<TlsConfig> config, const std::string& server_name, bool resume,
                               FtpDeadline deadline) {
    Impl& s = *impl_;
    if (s.broken) return ftp_fail(*s.broken);
    s.tls_config = std::move(config);
    // From here on reads and writes take the TLS branch, so nothing may be sent in plain text
    // through this object afterwards.
    s.tls.emplace(s.socket, s.tls_config->context());
    s.tls_config->prepare(s.tls->native_handle(), server_name, resume);
    if (!resume) {
        // Installed before the handshake so that its records are seen as well. A connection that
        // asks to resume a session is not watched, and clear_text_reply then finds no header.
        SSL_set_msg_callback(s.tls->native_handle(), &Impl::on_tls_message);
        SSL_set_msg_callback_arg(s.tls->native_handle(), &s);
    }
    bool timed_out = false;
    error_code ec =
        s.run(deadline, timed_out, [&](auto handler) { s.tls->async_handshake(ssl::stream_base::client, handler); });
    if (ec || timed_out) return ftp_fail(s.fail(ec, timed_out));
    TlsConfig::handshake_done(s.tls->native_handle(), server_name);
    return {};
}

void FtpSocket::shutdown_tls(FtpDeadline deadline) {
    Impl& s = *impl_;
    if (!s.tls || s.broken) return;
    bool timed_out = false;
    // The result is ignored and `broken` stays unset; only the error queue is cleaned up for the
    // thread's next TLS call.
    s.run(deadline, timed_out, [&](auto handler) { s.tls->async_shutdown(handler); });
    ERR_clear_error();
}

std::size_t FtpSocket::send_now(std::string_view bytes) {
    // This writes to the descriptor directly, which would put raw bytes between TLS records, hence
    // the refusal over TLS.
    if (impl_->tls || impl_->broken || bytes.empty()) return 0;
    for (;;) {
        // The count may be short: with room for 40 of 100 bytes it is 40, and the caller must send
        // the rest. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, which would end the
        // process by default.
        const ssize_t sent =
            ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        // Whatever went wrong shows on the next use of the connection, where it is waited for.
        if (errno != EINTR) return 0;
    }
}

void FtpSocket::close() {
    error_code ignored;
    impl_->socket.close(ignored);
    // An earlier failure is kept, so later calls still answer the original cause.
    if (!impl_->broken) impl_->broken = closed_error();
}

// Drops only this socket's pointer; the flag stays raised for the others that share it.
void FtpSocket::forget_session_stop() { impl_->session_stop.reset(); }

bool FtpSocket::is_tls() const { return impl_->tls.has_value(); }

bool FtpSocket::tls_session_reused() const {
    return impl_->tls && SSL_session_reused(impl_->tls->native_handle()) == 1;
}

std::string FtpSocket::tls_version() const { return impl_->tls ? SSL_get_version(impl_->tls->native_handle()) : ""; }

asio::ip::address FtpSocket::peer_address() const { return impl_->peer; }

}  // namespace quillora
