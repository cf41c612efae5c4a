#include "ftp/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <map>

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

// What names the trust store: SSL_CERT_FILE and SSL_CERT_DIR, or OpenSSL's defaults, and the
// file's identity, so that a changed bundle is read again.
struct TrustStoreSource {
    std::string file;
    std::string dir;
    struct stat info {};
    bool file_found = false;

    bool same_as(const TrustStoreSource& other) const {
        return file == other.file && dir == other.dir && file_found == other.file_found &&
               (!file_found ||
                (info.st_dev == other.info.st_dev && info.st_ino == other.info.st_ino &&
                 info.st_size == other.info.st_size && info.st_mtim.tv_sec == other.info.st_mtim.tv_sec &&
                 info.st_mtim.tv_nsec == other.info.st_mtim.tv_nsec));
    }
};

TrustStoreSource current_trust_store_source() {
    TrustStoreSource source;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    source.file = file ? file : X509_get_default_cert_file();
    source.dir = dir ? dir : X509_get_default_cert_dir();
    source.file_found = ::stat(source.file.c_str(), &source.info) == 0;
    return source;
}

// Reading the trust store is the dearest step of a verifying client's set-up (the system bundle
// of some 140 certificates takes 100 ms and more here), and every FTPS connection of every
// session needs it: so all share one store, read again only when its source changed.
// Answers a reference of the caller's own, or null.
X509_STORE* shared_trust_store() {
    static std::mutex mutex;
    static X509_STORE* store = nullptr;
    static TrustStoreSource loaded_from;
    TrustStoreSource source = current_trust_store_source();
    std::lock_guard guard(mutex);
    if (!store || !source.same_as(loaded_from)) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh || X509_STORE_set_default_paths(fresh) != 1) {
            X509_STORE_free(fresh);
            return nullptr;
        }
        X509_STORE_free(store);
        store = fresh;
        loaded_from = std::move(source);
    }
    X509_STORE_up_ref(store);
    return store;
}

// A TLS 1.3 client sends a key share for the first group it offers only; a server that wants
// another (vsftpd and pure-ftpd take P-256 alone) answers with a retry request, one round trip
// more on every handshake, data connections included. So the group a server chose is offered
// first on its next handshakes. OpenSSL's own order follows it.
constexpr int kDefaultGroups[] = {NID_X25519,    NID_X9_62_prime256v1, NID_X448,      NID_secp521r1, NID_secp384r1,
                                  NID_ffdhe2048, NID_ffdhe3072,        NID_ffdhe4096, NID_ffdhe6144, NID_ffdhe8192};

std::mutex g_groups_mutex;
std::map<std::string, int, std::less<>> g_server_groups;  // server name -> the group it chose

void offer_known_group_first(SSL* ssl, const std::string& server_name) {
    int known = 0;
    {
        std::lock_guard guard(g_groups_mutex);
        auto it = g_server_groups.find(server_name);
        if (it == g_server_groups.end()) return;
        known = it->second;
    }
    std::vector<int> groups{known};
    for (int group : kDefaultGroups)
        if (group != known) groups.push_back(group);
    SSL_set1_groups(ssl, groups.data(), groups.size());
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
        return ftp_fail(
            FtpError{FtpErrorKind::Tls, 0, "Failed to configure FTPS TLS protocol versions: " + openssl_error_text()});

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
        X509_STORE* store = shared_trust_store();
        if (!store)
            return ftp_fail(FtpError{FtpErrorKind::Tls, 0,
                                     "Failed to initialize OS TLS certificate verifier: " + openssl_error_text()});
        SSL_CTX_set1_cert_store(ctx, store);
        X509_STORE_free(store);  // the context holds its own reference
        config->context_->set_verify_mode(ssl::verify_peer, ec);
        if (ec)
            return ftp_fail(
                FtpError{FtpErrorKind::Tls, 0, "Failed to initialize OS TLS certificate verifier: " + ec.message()});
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
    offer_known_group_first(ssl, server_name);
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

void TlsConfig::handshake_done(SSL* ssl, const std::string& server_name) {
    const int group = SSL_get_negotiated_group(ssl);
    if (group <= 0 || (group & TLSEXT_nid_unknown)) return;
    std::lock_guard guard(g_groups_mutex);
    g_server_groups[server_name] = group;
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
