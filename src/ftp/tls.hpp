// TLS for explicit FTPS: one client configuration per connection, shared by its control and data
// streams. Every data connection resumes the control connection's session, which servers such as
// vsftpd (require_ssl_reuse) and ProFTPD (by default) insist on; the latter refuses a session
// that a data connection was handed. With TLS 1.3 the control connection's sessions arrive
// after its handshake, so they are collected as they come.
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
    bool operator()(bool /*preverified*/, VerifyContext& /*ctx*/) const { return true; }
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
    // resume the stream is the control connection, whose sessions are kept; with it, a data
    // connection, which offers the control connection's newest session.
    void prepare(SSL* ssl, const std::string& server_name, bool resume);

private:
    TlsConfig();
    static int on_new_session(SSL* ssl, SSL_SESSION* session);

    std::unique_ptr<boost::asio::ssl::context> context_;
    std::mutex mutex_;
    SSL_SESSION* control_session_ = nullptr;
    // TLS 1.3 tickets not offered yet, the newest last: a server may take each ticket once only,
    // so a ticket already offered no longer resumes anything there.
    std::vector<SSL_SESSION*> fresh_tickets_;
};

}  // namespace quillora
