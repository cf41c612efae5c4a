// The FTP peers of tests/peers (vsftpd: explicit TLS, session reuse required, LIST only;
// pyftpdlib: plain and TLS, MLSD) and a fixture that talks to them through the dispatcher.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "ftp/connection.hpp"
#include "support/peers_env.hpp"
#include "support/recording_app.hpp"

namespace quillora::testing {

struct FtpServer {
    std::string port_key;
    std::string user_key;
    std::string pass_key;
    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(test::peer(port_key))); }
    std::string user() const { return test::peer(user_key); }
    std::string pass() const { return test::peer(pass_key); }
    FtpConnectParams params(bool secure, bool allow_invalid = false) const {
        return {"127.0.0.1", port(), user(), pass(), secure, allow_invalid};
    }
    // The arguments of ftp_connect.
    json::object connect_args(bool secure) const {
        return {
            {"host", "127.0.0.1"}, {"port", port()}, {"username", user()}, {"password", pass()}, {"secure", secure}};
    }
};
inline const FtpServer vsftpd{"FTP_VSFTPD_PORT", "FTP_VSFTPD_USER", "FTP_VSFTPD_PASS"};
inline const FtpServer pyftpd{"FTP_PYFTPD_PORT", "FTP_PYFTPD_USER", "FTP_PYFTPD_PASS"};
inline const FtpServer pyftpd_tls{"FTP_PYFTPD_TLS_PORT", "FTP_PYFTPD_USER", "FTP_PYFTPD_PASS"};

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `content` to `path`, making its folders first.
inline void write_text_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Bytes that show where a cut or a shift happened.
inline std::string pattern_bytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919) >> 3);
    return out;
}

// The names in a folder, sorted: a hidden download left behind shows.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string vsftpd_log() { return read_text_file(test::peer("PEERS_DIR") + "/logs/vsftpd-protocol.log"); }

// How often `needle` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Trusts the peers' certificate for one scope, as a CA installed on the system would be.
struct TrustPeerCa {
    TrustPeerCa() { ::setenv("SSL_CERT_FILE", test::peer("FTP_CA").c_str(), 1); }
    ~TrustPeerCa() { ::unsetenv("SSL_CERT_FILE"); }
};

struct FtpPeerTest : ::testing::Test {
    AppState state;
    RecordingApp app;
    const std::string tag = "ftp-it-" + std::to_string(::getpid());

    CommandReply call(const std::string& name, json::object args) {
        return invoke(state, app, name, json::serialize(args));
    }
    CommandReply connect(const FtpServer& server, bool secure, std::optional<bool> allow_invalid = std::nullopt,
                         std::optional<std::string> password = std::nullopt) {
        json::object args = server.connect_args(secure);
        if (password) args["password"] = *password;
        if (allow_invalid) args["allowInvalidCerts"] = *allow_invalid;
        return call("ftp_connect", std::move(args));
    }
    std::string connected(const FtpServer& server, bool secure, std::optional<bool> allow_invalid = std::nullopt) {
        auto reply = connect(server, secure, allow_invalid);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }
    CommandReply list(const std::string& id, const std::string& path) {
        return call("sftp_list_remote", {{"sessionId", id}, {"path", path}});
    }

    // This test's folder in the server's root, owned by the server's user so that it may change
    // and remove what the test puts there.
    std::filesystem::path vsftpd_root() { return std::filesystem::path(test::peer("FTP_VSFTPD_HOME")) / tag; }
    std::filesystem::path pyftpd_root() { return std::filesystem::path(test::peer("FTP_PYFTPD_ROOT")) / tag; }
    static void give_to_server(const std::filesystem::path& path, const std::filesystem::path& home) {
        struct stat owner {};
        ASSERT_EQ(::stat(home.c_str(), &owner), 0);
        for (auto& entry : std::filesystem::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(entry.path().c_str(), owner.st_uid, owner.st_gid), 0) << entry.path();
        ASSERT_EQ(::lchown(path.c_str(), owner.st_uid, owner.st_gid), 0);
    }
    void give_to_vsftpd() { give_to_server(vsftpd_root(), test::peer("FTP_VSFTPD_HOME")); }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(vsftpd_root(), ec);
        std::filesystem::remove_all(pyftpd_root(), ec);
    }
};

}  // namespace quillora::testing
