// Text files in automatic mode go in TYPE A on whichever connection carries them: after a folder
// crawl has listed on the pooled connections (a listing sends no TYPE), a download or upload of a
// text-named file runs in the type the server last accepted on that connection, and its bytes are
// those of a session that crawled nothing, on every server of tests/peers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/dispatcher.hpp"
#include "support/ftp_peers.hpp"
#include "support/peers_env.hpp"
#include "support/pyftpd_server.hpp"
#include "support/window_transfers.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::PyftpdServer;
using testing::read_text_file;
using testing::TrustPeerCa;
using testing::write_text_file;

struct TextPeer {
    const char* name;
    testing::FtpServer server;
    bool secure;
    bool pyftpd;  // its own root; the others serve the vsftpd user's home
};
// ProFTPD and pure-ftpd log in the vsftpd user.
const TextPeer kPeers[] = {
    {"pyftpdlib", testing::pyftpd, false, true},
    {"pyftpdlib TLS", testing::pyftpd_tls, true, true},
    {"vsftpd TLS", testing::vsftpd, true, false},
    {"ProFTPD TLS", {"PROFTPD_TLS_PORT", "FTP_VSFTPD_USER", "FTP_VSFTPD_PASS"}, true, false},
    {"pure-ftpd", {"PUREFTPD_PORT", "FTP_VSFTPD_USER", "FTP_VSFTPD_PASS"}, false, false},
};

// Line ends of both kinds, and a last line without one.
const std::map<std::string, std::string> kTexts{
    {"crlf.txt", "alpha\r\nbeta\r\n\r\ngamma\r\n"},
    {"lf.txt", "alpha\nbeta\n\ngamma\n"},
    {"mixed.md", "alpha\r\nbeta\ngamma"},
};

struct FtpTextType : testing::FtpPeerTest {
    TrustPeerCa trust;
    fs::path local = fs::temp_directory_path() / (tag + "-text-local");
    test::WindowTransfers moves{
        [this](std::string_view command, json::object args) { return call(std::string(command), std::move(args)); }};

    void SetUp() override { fs::create_directories(local); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(local, ec);
        FtpPeerTest::TearDown();
    }

    // As the window sends a file: its size, automatic mode, overwrite.
    json::object file(const std::string& id, const std::string& remote, const fs::path& local_path,
                      std::uint64_t size) {
        json::object args = moves.file_args(id, remote, local_path);
        args["fileSize"] = size;
        args["conflictAction"] = "overwrite";
        args["ftpTransferMode"] = "auto";
        return args;
    }
    CommandReply transfer(const char* command, json::object args) { return call(command, std::move(args)); }

    // The crawl's plan of the remote folder `tree`, into the local folder `into`.
    json::value crawl(const std::string& id, const std::string& tree, const fs::path& into) {
        auto plan = call(
            "sftp_crawl_remote_paths",
            {{"sessionId", id}, {"paths", json::array{tree}}, {"targetLocalDir", into.string()}, {"crawlId", "text"}});
        EXPECT_TRUE(plan.ok) << plan.error;
        return plan.ok ? json::parse(plan.json) : json::value(json::object{{"files", json::array{}}});
    }
    // The plan's downloads, with the crawl's sizes.
    json::array planned_downloads(const std::string& id, const json::value& plan) {
        json::array files;
        for (const auto& f : plan.at("files").as_array()) {
            const fs::path to(std::string(f.at("local_path").as_string()));
            fs::create_directories(to.parent_path());
            files.push_back(
                file(id, std::string(f.at("remote_path").as_string()), to, f.at("size").to_number<std::uint64_t>()));
        }
        return files;
    }
};

// The type in force on each connection as the server accepted it, at every RETR and STOR.
std::map<std::string, std::string> types_at_transfers(const PyftpdServer& server) {
    std::map<std::string, std::string> in_force;  // connection -> "A" or "I"
    std::map<std::string, std::string> at;        // "RETR path" -> type
    for (const auto& line : server.commands()) {
        const auto blank = line.find(' ');
        const std::string connection = line.substr(0, blank);
        const std::string command = line.substr(blank + 1);
        // pyftpdlib refuses "TYPE A N" and takes the bare forms
        if (command == "TYPE A" || command == "TYPE I") in_force[connection] = command.substr(5);
        if (command.starts_with("RETR ") || command.starts_with("STOR "))
            at[command] = in_force.contains(connection) ? in_force[connection] : "(none)";
    }
    return at;
}

// With one extra login allowed, the crawl lists the whole tree on the one pooled connection, and
// every transfer after it runs on that connection.
TEST_F(FtpTextType, ConnectionsACrawlListedOnSendTypeABeforeAText) {
    PyftpdServer server({"--max-logins", "2"});
    for (const auto& [name, text] : kTexts) {
        write_text_file(server.root() / "tree" / name, text);
        write_text_file(server.root() / "tree/sub/deeper" / name, text);
        write_text_file(local / "source" / name, text);
    }
    write_text_file(server.root() / "tree/sub/image.bin", "\x89PNG\r\n\x1a\n");
    auto reply = call("ftp_connect", {{"host", "127.0.0.1"},
                                      {"port", server.port()},
                                      {"username", PyftpdServer::user()},
                                      {"password", PyftpdServer::password()},
                                      {"secure", false}});
    ASSERT_TRUE(reply.ok) << reply.error;
    const std::string id(json::parse(reply.json).as_string());

    const json::value plan = crawl(id, "/tree", local / "down");
    for (const auto& [name, text] : kTexts) {
        auto up = transfer("sftp_upload", file(id, "/up/" + name, local / "source" / name, text.size()));
        ASSERT_TRUE(up.ok) << up.error;
    }
    for (auto& args : planned_downloads(id, plan)) {
        auto down = transfer("sftp_download", std::move(args.as_object()));
        ASSERT_TRUE(down.ok) << down.error;
    }

    const auto types = types_at_transfers(server);
    ASSERT_EQ(types.size(), kTexts.size() * 3 + 1);
    for (const auto& [transfer, type] : types) EXPECT_EQ(type, transfer.ends_with(".bin") ? "I" : "A") << transfer;
    // pyftpdlib keeps a text's line ends through TYPE A on the way up
    for (const auto& [name, text] : kTexts) EXPECT_EQ(read_text_file(server.root() / "up" / name), text) << name;
    EXPECT_EQ(read_text_file(local / "down/tree/sub/image.bin"), "\x89PNG\r\n\x1a\n");
}

// As the window moves a folder: the crawl, then its files ten at a time, then texts sent up ten
// at a time, so every connection the crawl used carries some of them.
TEST_F(FtpTextType, AfterACrawlTextsMoveAsOnAFreshSessionOnEveryServer) {
    constexpr int kSubfolders = 8;
    constexpr int kUploadRounds = 4;
    for (const auto& [name, text] : kTexts) write_text_file(local / "source" / name, text);
    for (const TextPeer& p : kPeers) {
        SCOPED_TRACE(p.name);
        const fs::path disk = p.pyftpd ? pyftpd_root() : vsftpd_root();
        const std::string remote = p.pyftpd ? "/" + tag : vsftpd_root().string();
        for (const auto& [name, text] : kTexts) {
            write_text_file(disk / "tree" / name, text);
            for (int s = 0; s < kSubfolders; ++s) write_text_file(disk / fmt::format("tree/s{}", s) / name, text);
        }
        fs::create_directories(disk / "fresh-up");
        fs::create_directories(disk / "crawled-up");
        if (!p.pyftpd) give_to_vsftpd();

        // What the server sends and keeps in the right type: a session that never crawled.
        const std::string fresh = connected(p.server, p.secure);
        fs::create_directories(local / "fresh");
        for (const auto& [name, text] : kTexts) {
            SCOPED_TRACE(name);
            auto down =
                transfer("sftp_download", file(fresh, remote + "/tree/" + name, local / "fresh" / name, text.size()));
            ASSERT_TRUE(down.ok) << down.error;
            auto up = transfer("sftp_upload",
                               file(fresh, remote + "/fresh-up/" + name, local / "source" / name, text.size()));
            ASSERT_TRUE(up.ok) << up.error;
        }

        const std::string crawled = connected(p.server, p.secure);
        const json::value plan = crawl(crawled, remote + "/tree", local / "crawl");
        EXPECT_EQ(plan.at("files").as_array().size(), kTexts.size() * (kSubfolders + 1));
        moves.expect_all_ended_well(moves.gate_run("down", "sftp_download", planned_downloads(crawled, plan), 10),
                                    plan.at("files").as_array().size());
        for (const auto& f : plan.at("files").as_array()) {
            const fs::path to(std::string(f.at("local_path").as_string()));
            EXPECT_EQ(read_text_file(to), read_text_file(local / "fresh" / to.filename())) << to;
        }

        json::array uploads;
        for (int round = 0; round < kUploadRounds; ++round)
            for (const auto& [name, text] : kTexts)
                uploads.push_back(file(crawled, fmt::format("{}/crawled-up/{}-{}", remote, round, name),
                                       local / "source" / name, text.size()));
        moves.expect_all_ended_well(moves.gate_run("up", "sftp_upload", std::move(uploads), 10),
                                    kUploadRounds * kTexts.size());
        for (int round = 0; round < kUploadRounds; ++round)
            for (const auto& [name, text] : kTexts)
                EXPECT_EQ(read_text_file(disk / "crawled-up" / fmt::format("{}-{}", round, name)),
                          read_text_file(disk / "fresh-up" / name))
                    << round << " " << name;

        (void)call("ssh_disconnect", {{"sessionId", fresh}});
        (void)call("ssh_disconnect", {{"sessionId", crawled}});
        std::error_code ec;
        fs::remove_all(disk, ec);
        for (const char* folder : {"fresh", "crawl"}) fs::remove_all(local / folder, ec);
    }
}

}  // namespace
}  // namespace quillora
