// The TLS layer alone, against an in-process TLS server: versions, the two verifiers, the host
// check and session resumption.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "ftp/socket.hpp"
#include "ftp/tls.hpp"

namespace quillora {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A self-signed certificate for the given subjectAltName, in PEM.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;

    // Subject and issuer are the same name and the key signs its own certificate. CA:TRUE lets the
    // same PEM serve as a trust anchor when a test puts it in a store.
    explicit TestCertificate(const char* san) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The version field counts from zero: 2 means X.509 v3, the version that may carry
        // extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity starts a minute ago and ends in an hour, so the certificate is already valid
        // when the first handshake checks it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // The certificate takes its own copy, so the extension is freed right after; -1
            // appends it.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signed last, because the signature covers the names, dates, key and extensions set
        // above.
        X509_sign(cert, key, EVP_sha256());
        cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
        // No cipher and no passphrase: the key is written unencrypted, and the server loads it
        // without a password callback.
        key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    template <class Write>
    static std::string pem(Write write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data;
        // `data` points into the BIO's own buffer, so the text is copied out before the BIO is
        // freed.
        long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
};

// Accepts TLS connections one after another; sends "hi" on each and ends it with close_notify,
// as FTP servers end a download.
class TlsServer {
public:
    // `groups`: the key-exchange groups it takes, in OpenSSL's list form; empty: the defaults.
    explicit TlsServer(const TestCertificate& cert, const char* groups = nullptr) : context_(ssl::context::tls_server) {
        context_.use_certificate_chain(asio::buffer(cert.cert_pem));
        context_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
        // Sessions are tagged with this id, and OpenSSL resumes one only under the same tag.
        // Resumption works across connections because they share this context.
        SSL_CTX_set_session_id_context(context_.native_handle(), reinterpret_cast<const unsigned char*>("t"), 1);
        if (groups) SSL_CTX_set1_groups_list(context_.native_handle(), groups);
        // Streams inherit the callback from the context when they are created, so it is in place
        // before the thread accepts anything.
        SSL_CTX_set_msg_callback(context_.native_handle(), &TlsServer::count_client_hellos);
        SSL_CTX_set_msg_callback_arg(context_.native_handle(), &client_hellos_);
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket socket(io_);
                boost::system::error_code ec;
                acceptor_.accept(socket, ec);
                // The destructor's own connection arrives here with `stop_` already set and ends
                // the loop.
                if (ec || stop_) return;
                ssl::stream<tcp::socket> stream(std::move(socket), context_);
                stream.handshake(ssl::stream_base::server, ec);
                // A client that rejects the certificate fails the handshake here; the loop goes
                // on, so the same server can take the next connection.
                if (ec) continue;
                asio::write(stream, asio::buffer("hi", 2), ec);
                // Sends close_notify and waits for the client's answer. Connections are served one
                // at a time, so a client that kept its stream open would hold up the next
                // handshake.
                stream.shutdown(ec);
            }
        });
    }
    // The flag is set before the connection is made: the connection wakes the blocking accept, and
    // the thread must then find `stop_` true.
    ~TlsServer() {
        stop_ = true;
        tcp::socket poke(io_);
        boost::system::error_code ec;
        poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // A handshake the server asked to retry (another key share) brings two.
    int client_hellos() const { return client_hellos_; }

private:
    // Counts received messages only: `write_p` is 0 for those, and the first byte of a handshake
    // message is its type.
    static void count_client_hellos(int write_p, int, int content_type, const void* bytes, std::size_t length, SSL*,
                                    void* counter) {
        if (!write_p && content_type == SSL3_RT_HANDSHAKE && length > 0 &&
            *static_cast<const unsigned char*>(bytes) == SSL3_MT_CLIENT_HELLO)
            ++*static_cast<std::atomic<int>*>(counter);
    }

    // Declared before the acceptor that is built on it, so it is constructed first and destroyed
    // last.
    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> client_hellos_{0};
    std::thread thread_;
};

FtpDeadline soon() { return FtpClock::now() + 5s; }

// `socket` is null when the TCP connection failed, and `handshake` then carries that error. Tests
// therefore check `handshake` before they touch `socket`.
struct Session {
    std::unique_ptr<FtpSocket> socket;
    FtpStatus handshake;
};

Session open_tls(std::uint16_t port, std::shared_ptr<TlsConfig> config, const std::string& name, bool resume) {
    auto socket = FtpSocket::connect("127.0.0.1", port, soon());
    if (!socket) return {nullptr, ftp_fail(socket.error())};
    auto handshake = (*socket)->start_tls(std::move(config), name, resume, soon());
    return {std::move(*socket), handshake};
}

// Reads to the end (TLS 1.3 session tickets come on the way) and answers the close_notify: only
// then does the session stay resumable.
std::string greet_and_close(FtpSocket& socket) {
    std::string all;
    char buffer[8];
    for (;;) {
        auto n = socket.read_some(buffer, soon());
        // The error text takes the place of the greeting, so a comparison with "hi" fails and
        // prints the reason.
        if (!n) return n.error().text;
        if (*n == 0) break;
        all.append(buffer, *n);
    }
    socket.shutdown_tls(soon());
    socket.close();
    return all;
}

// Every test gets its own key, certificate and server. `cert` comes first because the server loads
// it while being constructed.
struct FtpTls : ::testing::Test {
    TestCertificate cert{"IP:127.0.0.1"};
    TlsServer server{cert};
};

TEST_F(FtpTls, TheSystemVerifierRefusesASelfSignedCertificate) {
    auto config = TlsConfig::create(false);
    ASSERT_TRUE(config);
    auto s = open_tls(server.port(), *config, "127.0.0.1", false);
    ASSERT_FALSE(s.handshake);
    EXPECT_EQ(s.handshake.error().kind, FtpErrorKind::Tls);
    EXPECT_NE(s.handshake.error().text.find("certificate"), std::string::npos) << s.handshake.error().text;
}

TEST_F(FtpTls, AllowAnyAcceptsItAndTheDataStreamResumesTheSession) {
    // Both versions are run because they deliver sessions differently: TLS 1.2 within the
    // handshake, TLS 1.3 in tickets that arrive after it.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto config = TlsConfig::create(true, version);
        ASSERT_TRUE(config);
        auto control = open_tls(server.port(), *config, "127.0.0.1", false);
        ASSERT_TRUE(control.handshake) << control.handshake.error().text;
        EXPECT_EQ(control.socket->tls_version(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        EXPECT_FALSE(control.socket->tls_session_reused());
        EXPECT_EQ(greet_and_close(*control.socket), "hi");
        // Three rounds show that resuming goes on working after a session has been resumed, and
        // not just once after the control connection.
        for (int i = 0; i < 3; ++i) {
            auto data = open_tls(server.port(), *config, "127.0.0.1", true);
            ASSERT_TRUE(data.handshake) << data.handshake.error().text;
            EXPECT_TRUE(data.socket->tls_session_reused()) << version << " round " << i;
            EXPECT_EQ(greet_and_close(*data.socket), "hi");
        }
    }
}

TEST_F(FtpTls, ATrustedCertificateStillHasToNameTheHost) {
    auto file = std::filesystem::temp_directory_path() / ("ftp_tls_test_ca_" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the whole certificate is on
    // disk before the store is loaded.
    std::ofstream(file) << cert.cert_pem;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    // The variable and the file are gone before the first handshake, so the good connection below
    // succeeds only if `create` has already read the certificate.
    auto config = TlsConfig::create(false);
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(file);
    ASSERT_TRUE(config);

    auto good = open_tls(server.port(), *config, "127.0.0.1", false);
    ASSERT_TRUE(good.handshake) << good.handshake.error().text;
    EXPECT_EQ(greet_and_close(*good.socket), "hi");

    // the certificate names 127.0.0.1 only
    auto wrong = open_tls(server.port(), *config, "localhost", false);
    ASSERT_FALSE(wrong.handshake);
    EXPECT_NE(wrong.handshake.error().text.find("certificate"), std::string::npos) << wrong.handshake.error().text;
}

// Verifying connections share the trust store they read, and it follows what SSL_CERT_FILE
// names: another file, a file replaced, or none (the system's store) is read anew.
TEST_F(FtpTls, TheTrustStoreFollowsWhatSslCertFileNames) {
    namespace fs = std::filesystem;
    // It names the same address as the server's certificate but has another key, so a refusal is
    // about trust and not about the host name.
    const TestCertificate other{"IP:127.0.0.1"};
    const fs::path dir = fs::temp_directory_path() / ("ftp_tls_test_stores_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const fs::path& to, const std::string& pem) {
        const fs::path next = dir / "next.pem";
        std::ofstream(next) << pem;
        // A rename within one directory swaps the file in one step: the path never holds half a
        // certificate, and it now leads to a new file.
        fs::rename(next, to);  // as a package update replaces the system's bundle
    };
    write(dir / "ours.pem", cert.cert_pem);
    write(dir / "theirs.pem", other.cert_pem);
    struct Case {
        const char* label;
        std::optional<fs::path> file;  // none: the system's store
        // Null leaves the file as it is; otherwise this PEM is put in its place before the store
        // is loaded.
        const std::string* replace_with;
        bool accepted;
    };
    // The order matters. The first three rows switch between two paths and back, which a store
    // kept from the row before would get wrong. The last two keep the path and change the content,
    // which a store remembered by path alone would miss.
    const std::vector<Case> cases = {
        {"the server's certificate", dir / "ours.pem", nullptr, true},
        {"another certificate", dir / "theirs.pem", nullptr, false},
        {"the server's certificate again", dir / "ours.pem", nullptr, true},
        {"the system's store", std::nullopt, nullptr, false},
        {"a file with another certificate", dir / "replaced.pem", &other.cert_pem, false},
        {"the same file, replaced by the server's certificate", dir / "replaced.pem", &cert.cert_pem, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.replace_with) write(*c.file, *c.replace_with);
        if (c.file) ::setenv("SSL_CERT_FILE", c.file->c_str(), 1);
        auto config = TlsConfig::create(false);
        ::unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(config);
        auto s = open_tls(server.port(), *config, "127.0.0.1", false);
        // The error is read only when there is one; a successful handshake has none to print.
        EXPECT_EQ(s.handshake.has_value(), c.accepted) << (s.handshake ? "" : s.handshake.error().text);
        if (s.handshake) {
            EXPECT_EQ(greet_and_close(*s.socket), "hi");
        }
    }
    fs::remove_all(dir);
}

// A server that takes one key-exchange group (vsftpd and pure-ftpd take P-256 alone) asks a
// client that offered another to try again, a round trip more. Once it has chosen, later
// handshakes with it offer that group first: its data connections and its other logins.
TEST_F(FtpTls, HandshakesOfferFirstTheGroupTheServerChose) {
    TlsServer p256_only{cert, "P-256"};
    auto config = TlsConfig::create(true);
    ASSERT_TRUE(config);
    // This first connection is not counted: the client does not know the server's group yet and
    // may need a second hello.
    auto control = open_tls(p256_only.port(), *config, "127.0.0.1", false);
    ASSERT_TRUE(control.handshake) << control.handshake.error().text;
    EXPECT_EQ(greet_and_close(*control.socket), "hi");
    struct Case {
        const char* label;
        bool new_login;
        bool resume;
    };
    const std::vector<Case> cases = {
        {"a data connection", false, true},
        {"another data connection", false, true},
        {"another login", true, false},
        {"a data connection of that login", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.new_login) {
            // A fresh config stands for another login and has no session to resume, so that row
            // does a full handshake. It replaces the old one, and the last row resumes from it.
            config = TlsConfig::create(true);
            ASSERT_TRUE(config);
        }
        // The counter runs over the server's whole life, so the difference is compared. If it
        // stood at 2, a direct handshake brings it to 3, a difference of 1, while a retried one
        // would bring it to 4.
        const int before = p256_only.client_hellos();
        auto stream = open_tls(p256_only.port(), *config, "127.0.0.1", c.resume);
        ASSERT_TRUE(stream.handshake) << stream.handshake.error().text;
        EXPECT_EQ(greet_and_close(*stream.socket), "hi");
        EXPECT_EQ(p256_only.client_hellos() - before, 1);
    }
}

TEST_F(FtpTls, OldProtocolVersionsAreNotOffered) {
    auto config = TlsConfig::create(true);
    ASSERT_TRUE(config);
    // The bounds are read from the context itself, with no connection made. `create` was given no
    // version here, so this is its default range.
    SSL_CTX* ctx = (*config)->context().native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
}

}  // namespace
}  // namespace quillora
