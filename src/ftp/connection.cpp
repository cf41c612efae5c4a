/*
 * Opens an FTP connection that is ready for use: connect, TLS upgrade when asked for, login,
 * charset, binary type, then the starting folder. A failure up to the binary type ends the opening
 * and returns an error, mostly with text naming the step that failed. A secure connection also
 * carries a callback that runs this whole sequence again to supply a replacement client.
 */
#include "ftp/connection.hpp"

#include <fmt/format.h>

#include <array>

#include "core/text.hpp"
#include "ftp/tls.hpp"

namespace quillora {

namespace {

bool is_certificate_problem(std::string_view error_text) {
    // Markers must be lower case because the text is lowered before the search: "UnknownIssuer" is
    // found as "unknownissuer".
    static constexpr std::array<std::string_view, 10> markers = {"certificate",   "invalid peer certificate",
                                                                 "unknownissuer", "unknown issuer",
                                                                 "untrusted",     "self-signed",
                                                                 "self signed",   "notvalidforname",
                                                                 "expired",       "cert"};
    std::string lower = unicode_lower(error_text);
    for (auto marker : markers)
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

std::string tls_failure_text(const FtpConnectParams& params, const std::string& error_text) {
    // Certificate checks are already off here, so advice to relax them would not help; only plain
    // FTP is suggested.
    if (params.allow_invalid_certs)
        return fmt::format(
            "Failed to establish TLS encryption (FTPS): {}. If this server does not support TLS/FTPS, try "
            "connecting with 'FTP (Plain)' protocol.",
            error_text);
    if (is_certificate_problem(error_text))
        return fmt::format(
            "TLS certificate verification failed for '{}': {}. If connecting to a self-signed FTPS server, you can "
            "enable \"Allow self-signed / untrusted TLS certificates\" in the connection profile.",
            params.host, error_text);
    return fmt::format(
        "Failed to establish TLS encryption (FTPS) with '{}': {}. If this server uses a self-signed certificate, "
        "enable \"Allow self-signed / untrusted TLS certificates\" in the connection profile; if it does not "
        "support TLS/FTPS, try 'FTP (Plain)'.",
        params.host, error_text);
}

}  // namespace

FtpResult<OpenedFtpConnection> ftp_open_connection(const FtpConnectParams& params, const FtpOpenOptions& options) {
    const std::string address = fmt::format("{}:{}", params.host, params.port);

    // Stays null for plain FTP, and the later steps test this pointer. Building it before
    // connecting lets a bad TLS setup fail without touching the network.
    std::shared_ptr<TlsConfig> tls;
    if (params.secure) {
        auto config = TlsConfig::create(params.allow_invalid_certs, options.max_tls_version);
        if (!config) return ftp_fail(config.error());
        tls = std::move(*config);
    }

    auto client = FtpClient::connect(params.host, params.port, options.timeouts, params.stop);
    if (!client) {
        const FtpError& e = client.error();
        return ftp_fail(e.with_text(fmt::format("Failed to connect to FTP server {}: {}", address, e.text)));
    }
    // Owns the client from here on, so every early return below also closes the connection.
    FtpConnection connection{std::move(*client)};

    // Must come before login so the password travels encrypted. A failed upgrade ends the opening
    // and never falls back to plain text.
    if (tls) {
        if (auto upgraded = connection->upgrade_to_tls(tls, params.host); !upgraded) {
            const FtpError& e = upgraded.error();
            return ftp_fail(e.with_text(tls_failure_text(params, e.text)));
        }
    }
    if (auto logged_in = connection->login(params.username, params.password); !logged_in) {
        const FtpError& e = logged_in.error();
        return ftp_fail(
            e.with_text(fmt::format("FTP authentication failed for user '{}': {}", params.username, e.text)));
    }
    // The charset memo goes in first, since without one OPTS UTF8 is not asked.
    connection->use_charset(params.charset);
    connection->ask_for_utf8();
    if (auto binary = connection->set_type_image(); !binary) {
        const FtpError& e = binary.error();
        return ftp_fail(e.with_text(fmt::format("FTP failed to set binary mode: {}", e.text)));
    }
    // From here on only the socket time-outs bound a wait.
    connection->end_connect_phase();
    // Captures copies, since the callback can outlive the caller's arguments. With folder "/pub"
    // and a new login landing in "/", it sends CWD; an empty or equal folder needs none.
    if (tls)
        connection->renew_with([params, options](std::string_view folder) -> FtpResult<std::unique_ptr<FtpClient>> {
            auto opened = ftp_open_connection(params, options);
            if (!opened) return ftp_fail(opened.error());
            if (!folder.empty() && folder != opened->pwd) {
                if (auto entered = opened->connection->cwd(folder); !entered) {
                    opened->connection.quit();
                    return ftp_fail(entered.error());
                }
            }
            return std::move(opened->connection.client);
        });

    // A failed PWD does not fail the opening. It has to be asked before the return moves the
    // connection away.
    auto pwd = connection->pwd();
    std::string folder = pwd ? *pwd : std::string("/");
    return OpenedFtpConnection{std::move(connection), std::move(folder)};
}

}  // namespace quillora
