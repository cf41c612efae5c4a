// A logged-in FTP control connection, and the one routine that opens every connection of a
// session: the session's own, pooled and fresh ones.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ftp/client.hpp"
#include "ftp/error.hpp"

namespace quillora {

// One control connection, plain or upgraded with AUTH TLS. Dropping it closes the connection
// without QUIT; quit() ends it politely.
struct FtpConnection {
    enum class Form { Plain, Tls };

    std::unique_ptr<FtpClient> client;

    Form form() const { return client && client->is_tls() ? Form::Tls : Form::Plain; }
    FtpClient* operator->() const { return client.get(); }
    void quit() {
        if (client) client->quit();
    }
};

struct FtpConnectParams {
    std::string host{};
    std::uint16_t port = 21;
    std::string username{};
    std::string password{};  // empty when the session has none
    bool secure = false;
    bool allow_invalid_certs = false;
    FtpSessionStop stop{};     // the session's, for every connection it opens
    FtpCharsetMemo charset{};  // the session's; none: names are UTF-8 and OPTS UTF8 is not asked
};

// Knobs for tests: shorter time-outs, or TLS 1.2 only.
struct FtpOpenOptions {
    FtpTimeouts timeouts{};
    int max_tls_version = TLS1_3_VERSION;
};

struct OpenedFtpConnection {
    FtpConnection connection;
    std::string pwd;  // "/" when PWD failed
};

// Connect, AUTH TLS when secure, login, TYPE I, PWD. Every wait is bounded from the first byte:
// the whole opening by the connect time-out, each read and write by the socket time-out.
FtpResult<OpenedFtpConnection> ftp_open_connection(const FtpConnectParams& params, const FtpOpenOptions& options = {});

}  // namespace quillora
