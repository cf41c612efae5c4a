// TLS for explicit FTPS: one client configuration per connection, shared by its control and data
// streams. Every data connection resumes a session of this connection, which servers such as
// vsftpd (require_ssl_reuse) and ProFTPD (by default) insist on. Under TLS 1.2 that is the control
// connection's session, every time. Under TLS 1.3 it is a ticket, and those servers take each
// ticket once only: the control handshake brings two, and a resumed data connection brings one
// more only where the server writes on it (ProFTPD sends none on an upload's). So tickets are
// collected from every stream as they come and each is offered once; once they are used up the
// connection must log in again to get new ones (see tickets_used_up).
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quillora {

// Accepts every server certificate, for servers the user has chosen to trust as they are. The
// handshake signature is still checked against the presented certificate's key by the library.
struct AllowAnyCertVerifier {
    static constexpr const char* debug_text = "AllowAnyCertVerifier";
    template <class VerifyContext>
    bool operator()(bool /*preverified*/, VerifyContext& /*ctx*/) const {
        return true;
    }
};

class TlsConfig {
public:
    // TLS 1.2 and 1.3 only. Without allow_invalid_certs the system's trust store verifies the
    // chain and the host name or IP address. max_version lets tests pin TLS 1.2.
    static FtpResult<std::shared_ptr<TlsConfig>> create(bool allow_invalid_certs, int max_version = TLS1_3_VERSION);
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    boost::asio::ssl::context& context() { return *context_; }
    // Sets the server name (SNI and the certificate's host or IP check) on one stream. Without
    // resume the stream is the control connection; with it, a data connection, which offers the
    // newest ticket not offered yet, or else the control connection's TLS 1.2 session.
    void prepare(SSL* ssl, const std::string& server_name, bool resume);
    // After a stream's handshake: remembers which key-exchange group the server chose, which
    // every later handshake with that server offers first.
    static void handshake_done(SSL* ssl, const std::string& server_name);
    // Under TLS 1.3: the server handed out tickets and every one has been offered, so the next
    // data connection has nothing to resume.
    bool tickets_used_up();

private:
    TlsConfig();
    static int on_new_session(SSL* ssl, SSL_SESSION* session);

    std::unique_ptr<boost::asio::ssl::context> context_;
    std::mutex mutex_;
    SSL_SESSION* control_session_ = nullptr;
    // TLS 1.3 tickets not offered yet, the newest last: a server may take each ticket once only,
    // so a ticket already offered no longer resumes anything there.
    std::vector<SSL_SESSION*> fresh_tickets_;
    bool tickets_seen_ = false;
};

}  // namespace quillora
