// The FTP client against the real servers of tests/peers: vsftpd (explicit TLS, session reuse
// required, LIST only) and pyftpdlib (plain and TLS, MLSD).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/dispatcher.hpp"
#include "ftp/ops.hpp"
#include "ftp/session.hpp"
#include "ftp/tls.hpp"
#include "support/ftp_peers.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using quillora::test::peer;

using Server = testing::FtpServer;
using testing::pyftpd;
using testing::pyftpd_tls;
using testing::TrustPeerCa;
using testing::vsftpd;
using testing::vsftpd_log;

// Checks connecting, listing, certificate handling and disconnecting against running servers,
// partly through the app's commands and partly by calling the connection and listing functions
// directly. The fixture adds a prepared folder in the vsftpd home to what FtpPeerTest supplies,
// such as the state, the recording app and the tag that names this test's own folders. Since other
// tests use the same vsftpd log, checks on it rely on a snapshot of its length, on this test's
// folder or on the process ids tied to it. Where a certificate must verify, a TrustPeerCa has to
// be alive during the connection.
struct FtpPeers : testing::FtpPeerTest {
    // A folder of this test in the vsftpd user's home: a.txt, B.txt, sub/, link -> a.txt.
    fs::path vsftpd_folder() {
        fs::path root = vsftpd_root();
        fs::create_directories(root / "sub");
        // The temporary stream closes at the end of the statement, so the 5 bytes are written
        // before the server is asked for them; B.txt gets 6.
        std::ofstream(root / "a.txt") << "alpha";
        std::ofstream(root / "B.txt") << "bravo!";
        // create_symlink throws when the name exists, so an old link goes first and the helper can
        // run again over the same folder. The target is relative and resolves inside this folder.
        fs::remove(root / "link");
        fs::create_symlink("a.txt", root / "link");
        return root;
    }
};

TEST_F(FtpPeers, ConnectsPlainAndSecureAndListsRepeatedly) {
    struct Case {
        const Server* server;
        bool secure;
        const char* word;
    } cases[] = {
        {&vsftpd, false, "FTP"}, {&vsftpd, true, "FTPS"}, {&pyftpd, false, "FTP"}, {&pyftpd_tls, true, "FTPS"}};
    TrustPeerCa trust;
    for (const auto& c : cases) {
        // The messages of the row before would otherwise still be there, and the exact comparison
        // of the connect log would fail.
        app.clear();
        const std::string id = connected(*c.server, c.secure);
        ASSERT_TRUE(id.starts_with("ftp-")) << c.server->port_key;
        // The payloads are JSON text, which is why the expected strings carry their own quotes.
        // Count and order are checked along with the wording.
        EXPECT_EQ(app.payloads("ssh:connect_log"),
                  (std::vector<std::string>{
                      fmt::format(R"("Connecting to {} server at 127.0.0.1:{}...")", c.word, c.server->port()),
                      fmt::format(R"("Authenticating as '{}'...")", c.server->user()),
                      R"("FTP authentication successful. Session ready.")"}));
        for (int i = 0; i < 3; ++i) {  // every data connection must resume the TLS session on vsftpd
            auto reply = list(id, "");
            ASSERT_TRUE(reply.ok) << c.server->port_key << " round " << i << ": " << reply.error;
        }
        // Looks into the session itself, because a successful listing does not tell whether the
        // connection is encrypted.
        auto session = state.get_ftp_session_blocking(id);
        EXPECT_EQ(session->connection->connection.form(),
                  c.secure ? FtpConnection::Form::Tls : FtpConnection::Form::Plain);
    }
}

TEST_F(FtpPeers, VsftpdDemandsSessionReuseOnBothTlsVersions) {
    TrustPeerCa trust;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto opened = ftp_open_connection(vsftpd.params(true), {.max_tls_version = version});
        ASSERT_TRUE(opened) << opened.error().text;
        // Confirms what was negotiated: the option is an upper limit, so without this check the
        // 1.3 round could pass on 1.2.
        EXPECT_EQ(opened->connection->control_socket().tls_version(),
                  version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        // Every listing opens a new data connection, so resuming has to work repeatedly and not
        // just the first time.
        for (int i = 0; i < 4; ++i) {
            auto lines = opened->connection->list();
            ASSERT_TRUE(lines) << version << " round " << i << ": " << lines.error().text;
        }
        opened->connection.quit();
    }
}

// Each server goes through the same sequence: refused by default, accepted after opting out,
// refused when verification is asked for explicitly, and accepted with verification once the CA is
// trusted.
TEST_F(FtpPeers, CertificatesAreVerifiedUnlessTheUserOptsOut) {
    for (const Server* server : {&vsftpd, &pyftpd_tls}) {
        SCOPED_TRACE(server->port_key);
        auto refused = connect(*server, true);
        ASSERT_FALSE(refused.ok);
        EXPECT_TRUE(refused.error.starts_with("TLS certificate verification failed for '127.0.0.1': Secure error: "))
            << refused.error;
        EXPECT_TRUE(
            refused.error.ends_with(". If connecting to a self-signed FTPS server, you can enable \"Allow "
                                    "self-signed / untrusted TLS certificates\" in the connection profile."))
            << refused.error;
        // A refused connection must not leave a session behind.
        EXPECT_TRUE(state.ftp_sessions.map.empty());

        const std::string opted_out = connected(*server, true, true);  // opted out of verification
        EXPECT_FALSE(connect(*server, true, false).ok);                // explicitly verified
        // Declared inside the loop so that the trust ends with the round. If it lasted, the next
        // server's first connect would succeed and the refusal expected there would not come.
        TrustPeerCa trust;
        const std::string trusted = connected(*server, true, false);  // the test CA is trusted now
        // Closing both sessions also leaves the map empty for the next round, which checks it
        // again after its own refusal.
        for (const auto& id : {opted_out, trusted}) EXPECT_TRUE(call("ssh_disconnect", {{"sessionId", id}}).ok);
        EXPECT_TRUE(state.ftp_sessions.map.empty());
    }
}

TEST_F(FtpPeers, TheRightTextForEachRefusal) {
    // pyftpdlib without TLS refuses AUTH TLS: a TLS text, not a login text
    auto plain_only = connect(pyftpd, true, true);
    ASSERT_FALSE(plain_only.ok);
    EXPECT_TRUE(plain_only.error.starts_with("Failed to establish TLS encryption (FTPS): Invalid response: [500]"))
        << plain_only.error;
    // With verification on, the text for the same refusal names the host; with the opt-out above
    // it does not.
    plain_only = connect(pyftpd, true);
    EXPECT_TRUE(
        plain_only.error.starts_with("Failed to establish TLS encryption (FTPS) with '127.0.0.1': Invalid "
                                     "response: [500]"))
        << plain_only.error;

    TrustPeerCa trust;
    // The text must be the same in both modes: over TLS the encryption is already in place when
    // the password is refused, so this must not be reported as a TLS failure.
    for (bool secure : {false, true}) {
        auto wrong = connect(vsftpd, secure, std::nullopt, "not-the-password");
        ASSERT_FALSE(wrong.ok);
        EXPECT_EQ(wrong.error, fmt::format("FTP authentication failed for user '{}': Invalid response: [530] Login "
                                           "incorrect.",
                                           vsftpd.user()));
    }
}

TEST_F(FtpPeers, ListingOnVsftpdGivesTheServersFolderAndLinks) {
    fs::path folder = vsftpd_folder();
    TrustPeerCa trust;
    const std::string id = connected(vsftpd, true);
    // The tag alone is a relative path, while the reply must give the absolute folder, as the
    // first check below shows.
    auto reply = list(id, tag);
    ASSERT_TRUE(reply.ok) << reply.error;
    auto listing = json::parse(reply.json).as_array();
    EXPECT_EQ(listing[0].as_string(), folder.string());
    std::vector<std::string> names;
    for (const auto& e : listing[1].as_array()) names.emplace_back(e.at("name").as_string());
    // Folders come first, then the other names without regard to case. By byte value "B.txt" (42
    // hex) would come before "a.txt" (61 hex).
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "B.txt", "link"}));
    const auto& link = listing[1].as_array()[3];
    EXPECT_EQ(link.at("is_symlink"), true);
    // The target is reported as the link stores it, relative, while "path" is the full path of the
    // link itself.
    EXPECT_EQ(link.at("symlink_target"), "a.txt");
    EXPECT_EQ(link.at("path").as_string(), (folder / "link").string());
    EXPECT_EQ(listing[1].as_array()[2].at("size"), 6);

    // a path that would smuggle a second command is refused before anything is sent
    const std::string log_before = vsftpd_log();
    // CR LF ends an FTP command, so the rest of this path would reach the server as a command of
    // its own.
    auto injected = list(id, tag + "\r\nDELE a.txt");
    ASSERT_FALSE(injected.ok);
    EXPECT_TRUE(injected.error.ends_with(": Invalid path: contains control characters")) << injected.error;
    // other tests share this server and its log: look only at what was written since
    const std::string log_after = vsftpd_log();
    // The search starts at the earlier length of the log, which works because the server appends
    // to it.
    EXPECT_EQ(log_after.find("\"DELE a.txt\"", log_before.size()), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

// Every command reads "\" in a remote path as "/", so a listed name holding one would lead the
// next command to another file ("..\..\x" out of the folder): no listing shows it.
TEST_F(FtpPeers, NamesHoldingABackslashAreLeftOutOfTheListing) {
    // Two servers cover both ways of listing, LIST on vsftpd and MLSD on pyftpdlib. To the local
    // file system a backslash is an ordinary character, so each of the names makes one file inside
    // the folder.
    for (const fs::path& root : {vsftpd_root(), pyftpd_root()}) {
        fs::create_directories(root);
        for (const char* name : {"ok.txt", "..\\..\\escaped", "a\\b"}) std::ofstream(root / name) << "x";
    }
    give_to_vsftpd();
    TrustPeerCa trust;
    // The same tag is reached by a relative path on vsftpd and by an absolute one on pyftpdlib.
    const std::pair<std::string, std::string> sessions[] = {{connected(vsftpd, true), tag},
                                                            {connected(pyftpd, false), "/" + tag}};
    for (const auto& [id, path] : sessions) {
        SCOPED_TRACE(id);
        auto reply = list(id, path);
        ASSERT_TRUE(reply.ok) << reply.error;
        const auto listing = json::parse(reply.json);
        std::vector<std::string> names;
        for (const auto& e : listing.as_array()[1].as_array()) names.emplace_back(e.at("name").as_string());
        // Leaving names out must not fail the listing: the reply is a success and the ordinary
        // file is still shown.
        EXPECT_EQ(names, std::vector<std::string>{"ok.txt"});
    }
}

// The caller owns the memo and passes it by reference: ftp_list_entries consults it to choose
// between MLSD and LIST, and records there what the server turned out to support.
TEST_F(FtpPeers, TheMlsdMemoLearnsFromTheServer) {
    fs::create_directories(fs::path(peer("FTP_PYFTPD_ROOT")) / tag / "d");
    std::ofstream(fs::path(peer("FTP_PYFTPD_ROOT")) / tag / "f.txt") << "1234";
    TrustPeerCa trust;

    // pyftpdlib answers MLSD, also over TLS (the data handshake follows the command)
    for (const Server* server : {&pyftpd, &pyftpd_tls}) {
        auto opened = ftp_open_connection(server->params(server == &pyftpd_tls));
        ASSERT_TRUE(opened) << opened.error().text;
        // Starts as unknown for each server, so the answer of one cannot decide for the next.
        std::atomic<std::uint8_t> memo{kMlsdUnknown};
        auto entries = ftp_list_entries(opened->connection, "/" + tag, memo);
        ASSERT_TRUE(entries) << entries.error().text;
        EXPECT_EQ(memo.load(), kMlsdSupported);
        ASSERT_EQ(entries->size(), 2u);
        // Sorted before indexing, so that the folder d is at 0 and f.txt, with its 4 bytes, at 1,
        // whatever order the server used.
        sort_listing(*entries);
        EXPECT_EQ((*entries)[0].path, "/" + tag + "/d");
        EXPECT_EQ((*entries)[1].size, 4u);
        // one refusal (no such folder) does not unlearn it
        EXPECT_FALSE(ftp_list_entries(opened->connection, "/" + tag + "/missing", memo));
        // The refusal concerned the path, not the command. Taking it for a lack of MLSD would send
        // later listings to LIST for no reason.
        EXPECT_EQ(memo.load(), kMlsdSupported);
    }

    // vsftpd has no MLSD: asked once, then LIST
    fs::path folder = vsftpd_folder();
    auto opened = ftp_open_connection(vsftpd.params(true));
    ASSERT_TRUE(opened) << opened.error().text;
    std::atomic<std::uint8_t> memo{kMlsdUnknown};
    const std::string log_before = vsftpd_log();
    // Both rounds must return the same four entries: the first falls back to LIST after the
    // refusal, the second goes straight to it.
    for (int i = 0; i < 2; ++i) {
        auto entries = ftp_list_entries(opened->connection, folder.string(), memo);
        ASSERT_TRUE(entries) << entries.error().text;
        EXPECT_EQ(entries->size(), 4u);
        EXPECT_EQ(memo.load(), kMlsdUnsupported);
    }
    opened->connection.quit();
    const std::string log = vsftpd_log().substr(log_before.size());
    // other tests share this server and its log: count only the asks for this test's folder
    const std::string asked = "\"MLSD " + folder.string() + "\"";
    std::size_t mlsd = 0;
    // Moving on by one keeps find from returning the match just counted. A count of 2 would mean
    // that the second listing ignored the memo.
    for (std::size_t at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1)) ++mlsd;
    EXPECT_EQ(mlsd, 1u) << log;
}

// Puts a second, idle connection into the session's pool, so that closing the session has two
// connections to end, and checks that the server received QUIT on both.
TEST_F(FtpPeers, DisconnectQuitsAndLeavesTheSessionList) {
    const std::string id = connected(vsftpd, false);
    auto session = state.get_ftp_session_blocking(id);
    // Takes the session's own parameters, so the extra connection reaches the same server with the
    // same login.
    auto extra = ftp_open_connection(session->connect_params());
    ASSERT_TRUE(extra);
    // The peer's log is shared with tests running at the same time: both connections enter this
    // test's own folder, so their lines can be told from the others by the server's pid.
    const std::string marker = vsftpd_folder().string();
    ASSERT_TRUE(extra->connection->cwd(marker));
    ASSERT_TRUE(session->connection->connection->cwd(marker));
    // This connection was opened outside the pool, so it is registered there before it is handed
    // over as idle.
    session->pool->register_fresh();
    ftp_pool_return(*session->pool, PooledFtpConnection{std::move(extra->connection)});

    // list_ftp_sessions is a coroutine: it runs on the worker threads, and get() blocks this
    // thread until the result is there.
    auto infos = asio::co_spawn(Runtime::get().workers(), list_ftp_sessions(state), asio::use_future).get();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(to_json(infos[0]), fmt::format(R"({{"session_id":"{}","host":"127.0.0.1","port":{},"username":"{}",)"
                                             R"("protocol":"ftp"}})",
                                             id, vsftpd.port(), vsftpd.user()));
    const std::string log_before = vsftpd_log();
    EXPECT_TRUE(asio::co_spawn(Runtime::get().workers(), close_ftp_session(state, id), asio::use_future).get());
    // The whole log is scanned, because both CWD lines were written before the log_before
    // snapshot. The snapshot serves to shorten the failure text.
    const std::string log = vsftpd_log();
    std::set<std::string> ours;
    std::size_t quits = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto pid_at = line.find("[pid ");
        if (pid_at == std::string::npos) continue;
        // A line with "[pid 42]" gives the key "[pid 42": the closing bracket is left out, which
        // is enough to tell the processes apart.
        const std::string pid = line.substr(pid_at, line.find(']', pid_at) - pid_at);
        // One forward pass is enough, since the CWD of a connection is logged before its QUIT. A
        // QUIT from a process not yet in the set belongs to another test and is not counted.
        if (line.find("\"CWD " + marker + "\"") != std::string::npos) ours.insert(pid);
        if (line.find("\"QUIT\"") != std::string::npos && ours.count(pid)) ++quits;
    }
    // Two distinct process ids show that both connections were recognised, so a low count of QUITs
    // below cannot come from an unmarked one.
    EXPECT_EQ(ours.size(), 2u) << log.substr(log_before.size());
    EXPECT_EQ(quits, 2u) << log.substr(log_before.size());
    EXPECT_TRUE(asio::co_spawn(Runtime::get().workers(), list_ftp_sessions(state), asio::use_future).get().empty());
}

}  // namespace
}  // namespace quillora
