#include "ftp/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

namespace quillora {

namespace ssl = boost::asio::ssl;

namespace {

// Our own slots: asio keeps its verify callback in the app-data slots and deletes it there.
int config_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Marks the control connection's stream: only its sessions are kept.
int control_stream_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

}  // namespace

TlsConfig::TlsConfig() = default;

TlsConfig::~TlsConfig() {
    if (control_session_) SSL_SESSION_free(control_session_);
    for (SSL_SESSION* ticket : fresh_tickets_) SSL_SESSION_free(ticket);
}

FtpResult<std::shared_ptr<TlsConfig>> TlsConfig::create(bool allow_invalid_certs, int max_version) {
    std::shared_ptr<TlsConfig> config(new TlsConfig());
    config->context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = config->context_->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, max_version) != 1)
        return ftp_fail(FtpError{FtpErrorKind::Tls, 0,
                                 "Failed to configure FTPS TLS protocol versions: " + openssl_error_text()});

    // Sessions are kept only here, never in OpenSSL's internal cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_set_ex_data(ctx, config_index(), config.get());
    SSL_CTX_sess_set_new_cb(ctx, &TlsConfig::on_new_session);

    boost::system::error_code ec;
    if (allow_invalid_certs) {
        config->context_->set_verify_mode(ssl::verify_peer, ec);
        config->context_->set_verify_callback(AllowAnyCertVerifier{}, ec);
    } else {
        // Honours SSL_CERT_FILE / SSL_CERT_DIR, like every other OpenSSL client here.
        config->context_->set_default_verify_paths(ec);
        if (!ec) config->context_->set_verify_mode(ssl::verify_peer, ec);
        if (ec)
            return ftp_fail(FtpError{FtpErrorKind::Tls, 0,
                                     "Failed to initialize OS TLS certificate verifier: " + ec.message()});
    }
    return config;
}

void TlsConfig::prepare(SSL* ssl, const std::string& server_name, bool resume) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(server_name, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, server_name.c_str());
        SSL_set1_host(ssl, server_name.c_str());
    }
    if (!resume) {
        SSL_set_ex_data(ssl, control_stream_index(), this);
        return;
    }
    std::lock_guard guard(mutex_);
    if (!fresh_tickets_.empty()) {
        SSL_SESSION* ticket = fresh_tickets_.back();
        fresh_tickets_.pop_back();
        SSL_set_session(ssl, ticket);
        SSL_SESSION_free(ticket);  // the stream holds its own reference
        return;
    }
    if (control_session_) SSL_set_session(ssl, control_session_);
}

bool TlsConfig::tickets_used_up() {
    std::lock_guard guard(mutex_);
    return tickets_seen_ && fresh_tickets_.empty();
}

int TlsConfig::on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), config_index()));
    if (!self) return 0;
    std::lock_guard guard(self->mutex_);
    // TLS 1.3 tickets, on whichever stream they came, are each offered once; the control
    // connection's TLS 1.2 session is offered on every data connection.
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        constexpr std::size_t kKeptTickets = 8;
        if (self->fresh_tickets_.size() == kKeptTickets) {
            SSL_SESSION_free(self->fresh_tickets_.front());
            self->fresh_tickets_.erase(self->fresh_tickets_.begin());
        }
        self->fresh_tickets_.push_back(session);
        self->tickets_seen_ = true;
        return 1;  // the reference is ours now
    }
    if (SSL_get_ex_data(ssl, control_stream_index()) != self) return 0;
    if (self->control_session_) SSL_SESSION_free(self->control_session_);
    self->control_session_ = session;
    return 1;
}

}  // namespace quillora
