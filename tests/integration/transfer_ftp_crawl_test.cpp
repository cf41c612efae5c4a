// sftp_crawl_remote_paths for FTP sessions: the parallel walk on pooled connections, the
// sequential walk on the session's own connection, reconnects, cancellation, hostile names and
// failures, against pyftpdlib, vsftpd and a scripted server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "commands/sinks.hpp"
#include "core/crawl_records.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/walk_limits.hpp"
#include "ftp/session.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/peers_env.hpp"
#include "support/pyftpd_server.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::test::peer;
using quillora::testing::FakeFtpServer;
using quillora::testing::RecordingApp;

// remote path -> local path
using Places = std::map<std::string, std::string>;

// A page that has gone away: sending a batch throws inside the crawl.
class ThrowingApp : public RecordingApp {
public:
    void emit_json(std::string_view event, std::string payload) override {
        // Every other event still reaches the recorder, so only the batch path fails. Batches are
        // sent only for a crawl that carries a crawl id, so a test using this class must pass one
        // or nothing throws.
        if (event == kRemoteBatchEvent) throw std::runtime_error("page gone");
        RecordingApp::emit_json(event, std::move(payload));
    }
};

// The variable belongs to the whole process and is unset when the object goes out of scope.
// Declare the object before connecting and keep it for the whole test, because a crawl may log in
// again for its pooled connections.
struct TrustPeerCa {
    TrustPeerCa() { ::setenv("SSL_CERT_FILE", peer("FTP_CA").c_str(), 1); }
    ~TrustPeerCa() { ::unsetenv("SSL_CERT_FILE"); }
};

// GoogleTest builds a new fixture for each test, so sessions, recorded events and the expected
// places in dirs_ and files_ start empty every time. The folders on the shared pyftpdlib and
// vsftpd servers do outlast the fixture, which is why each test works below its own tag_ folder.
class FtpCrawl : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps two test processes, or two tests, from sharing a folder
        // on the same server.
        tag_ = fmt::format("crawl-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        // The error_code overload reports failures without throwing, and a missing folder counts
        // as nothing to remove. Both roots can therefore be cleaned whichever server the test
        // used, if any.
        std::error_code ec;
        fs::remove_all(fs::path(peer("FTP_PYFTPD_ROOT")) / tag_, ec);
        fs::remove_all(fs::path(peer("FTP_VSFTPD_HOME")) / tag_, ec);
    }

    std::string connect(std::uint16_t port, const std::string& user, const std::string& pass, bool secure = false) {
        json::object args{
            {"host", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", pass}, {"secure", secure}};
        auto reply = invoke(state_, app_, "ftp_connect", json::serialize(args));
        // EXPECT rather than ASSERT, because the ASSERT macros only compile in functions returning
        // void. After a failure the test goes on with an empty session id.
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }
    std::string connect_pyftpd() {
        return connect(static_cast<std::uint16_t>(std::stoi(peer("FTP_PYFTPD_PORT"))), peer("FTP_PYFTPD_USER"),
                       peer("FTP_PYFTPD_PASS"));
    }

    // The app is a parameter so that a test can pass one that throws. The two optional arguments
    // are left out of the request when unset, which is different from sending them empty: without
    // crawlId the crawl emits no batch events.
    CommandReply crawl(AppHandle& app, const std::string& id, json::array paths, std::string_view target = "/dl",
                       std::optional<std::string> crawl_id = std::nullopt,
                       std::optional<json::array> patterns = std::nullopt) {
        json::object args{{"sessionId", id}, {"paths", std::move(paths)}, {"targetLocalDir", target}};
        if (crawl_id) args["crawlId"] = *crawl_id;
        if (patterns) args["ignorePatterns"] = *patterns;
        return invoke(state_, app, "sftp_crawl_remote_paths", json::serialize(args));
    }
    // Turns one list of the reply into a map, so that comparisons don't depend on the order in
    // which parallel workers finish. A path reported twice collapses into one key, so a test about
    // duplicates must also check the length of the array.
    static Places places(const CommandReply& reply, std::string_view list) {
        EXPECT_TRUE(reply.ok) << reply.error;
        Places out;
        if (!reply.ok) return out;
        // The parsed value needs a name: looping over an array inside a temporary would leave the
        // loop with a dangling reference before C++23.
        const json::value result = json::parse(reply.json);
        for (const auto& item : result.at(list).as_array())
            out[std::string(item.at("remote_path").as_string())] = std::string(item.at("local_path").as_string());
        return out;
    }

    // Folders top/t{i}/s{j} with two files each below `root`; the expected places of a crawl of
    // `remote` (the same folder as the server names it) into /dl.
    void make_tree(const fs::path& root, const std::string& remote, int tops, int subs) {
        // The last component of root becomes the folder name below /dl, so root must not end in a
        // slash, where filename() would be empty.
        const std::string name = root.filename().string();
        dirs_[remote] = "/dl/" + name;
        for (int t = 0; t < tops; ++t) {
            const std::string top = "t" + std::to_string(t);
            dirs_[remote + "/" + top] = "/dl/" + name + "/" + top;
            for (int s = 0; s < subs; ++s) {
                const std::string sub = top + "/s" + std::to_string(s);
                // This also creates the parent t{i} and root itself, so subs must be at least 1;
                // otherwise dirs_ would expect folders that don't exist on disk.
                fs::create_directories(root / sub);
                dirs_[remote + "/" + sub] = "/dl/" + name + "/" + sub;
                for (const char* f : {"a.txt", "b.bin"}) {
                    // The temporary stream is closed at the end of the statement, so the four
                    // bytes are on disk before any crawl starts.
                    std::ofstream(root / sub / f) << "data";
                    files_[remote + "/" + sub + "/" + f] = "/dl/" + name + "/" + sub + "/" + f;
                }
            }
        }
    }

    // Asks for the working folder on the session's own connection, holding its mutex so that the
    // command can't mix with others on the same control channel. Tests call it before and after a
    // crawl to see that the walk went back to where it began.
    std::string session_pwd(const std::string& id) {
        auto session = state_.get_ftp_session_blocking(id);
        auto guard = lock_mutex_blocking(session->connection->mutex);
        auto pwd = session->connection->connection->pwd();
        return pwd ? *pwd : "(PWD failed)";
    }

    std::string tag_;
    Places dirs_, files_;
    AppState state_;
    RecordingApp app_;
};

TEST_F(FtpCrawl, ParallelAndSequentialWalksPlanTheSameTree) {
    const fs::path root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag_ / "tree";
    // The count is 1 root + 20 tops + 20 * 9 subs = 201 folders, with 180 * 2 = 360 files.
    make_tree(root, "/" + tag_ + "/tree", 20, 9);  // 201 folders
    const std::string id = connect_pyftpd();
    auto session = state_.get_ftp_session_blocking(id);
    const std::string home = session_pwd(id);

    // A relative path with a trailing "/" is probed as the absolute folder.
    auto parallel = crawl(app_, id, {tag_ + "/tree/"}, "/dl", "c-par");
    EXPECT_EQ(places(parallel, "directories"), dirs_);
    EXPECT_EQ(places(parallel, "files"), files_);
    // Every connection taken from the pool has been given back by the time the reply arrives. How
    // many are idle depends on how many workers got to log in, hence a range below.
    EXPECT_EQ(session->pool->in_use(), 0u);
    EXPECT_GE(session->pool->idle_count(), 1u);
    EXPECT_LE(session->pool->idle_count(), 5u);  // at most five logins: one connection per worker
    // Files are spread over batches of no fixed number, so their sizes are added up. The sum must
    // be 360, the same as in the final reply.
    std::size_t batched = 0;
    for (const auto& payload : app_.payloads(kRemoteBatchEvent))
        batched += json::parse(payload).at("files").as_array().size();
    EXPECT_EQ(batched, files_.size());

    // No idle connection and logins refused: the walk runs on the session's own connection.
    for (auto& idle : ftp_pool_drain(*session->pool)) idle.connection.quit();
    session->password = "refused";
    auto sequential = crawl(app_, id, {"/" + tag_ + "/tree"});
    EXPECT_EQ(places(sequential, "directories"), dirs_);
    EXPECT_EQ(places(sequential, "files"), files_);
    // Still empty after the crawl, which shows that no pooled connection was opened for it.
    EXPECT_EQ(session->pool->idle_count(), 0u);
    EXPECT_EQ(session_pwd(id), home);
}

TEST_F(FtpCrawl, VsftpdListsWithListAndConnectionsGoBackHome) {
    TrustPeerCa trust;
    const fs::path base = fs::path(peer("FTP_VSFTPD_HOME")) / tag_;
    // This server names folders by their full path on disk, so the expected remote paths start
    // with base itself although the crawl is given relative ones.
    make_tree(base / "tree", base.string() + "/tree", 3, 3);
    std::ofstream(base / "single.txt") << "12345";
    // A requested file goes directly below the target under its bare name, without the folders
    // that lead to it.
    files_[base.string() + "/single.txt"] = "/dl/single.txt";
    const std::string id = connect(static_cast<std::uint16_t>(std::stoi(peer("FTP_VSFTPD_PORT"))),
                                   peer("FTP_VSFTPD_USER"), peer("FTP_VSFTPD_PASS"), true);
    const std::string home = session_pwd(id);
    // Relative paths, the file after the folder: each is probed from the home folder.
    auto reply = crawl(app_, id, {tag_ + "/tree", tag_ + "/single.txt"});
    EXPECT_EQ(places(reply, "directories"), dirs_);
    EXPECT_EQ(places(reply, "files"), files_);

    auto session = state_.get_ftp_session_blocking(id);
    // The outcome of trying MLSD is kept on the session, so later listings know to use LIST.
    EXPECT_EQ(session->mlsd_support->load(), kMlsdUnsupported);
    for (auto& idle : ftp_pool_drain(*session->pool)) {
        auto pwd = idle.connection->pwd();
        ASSERT_TRUE(pwd);
        // Listing with LIST moves a connection into the folder it reads. One put back while still
        // there would resolve the next relative path from the wrong place.
        EXPECT_EQ(*pwd, home);
        idle.connection.quit();
    }
    EXPECT_EQ(session_pwd(id), home);
}

TEST_F(FtpCrawl, HostileNamesAreSkipped) {
    const fs::path root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag_ / "h";
    fs::create_directories(root);
    // On a POSIX system a backslash is an ordinary character, so this is one file name. It would
    // climb a folder where backslash separates paths, and the crawl must drop it on every
    // platform.
    std::ofstream(root / "..\\evil") << "x";
    std::ofstream(root / "ok") << "x";
    const std::string id = connect_pyftpd();
    auto reply = crawl(app_, id, {"/" + tag_ + "/h"});
    EXPECT_EQ(places(reply, "files"), (Places{{"/" + tag_ + "/h/ok", "/dl/h/ok"}}));

    // Names no honest server sends.
    FakeFtpServer server({.mlsd_for = [](const std::string& folder) -> std::string {
        if (folder != "/home/u/r") return "";
        // Five entries: a path climbing with slashes, the parent folder, a path climbing with
        // backslashes, an absolute path, and one plain name. Only the last may be planned, and the
        // two bad folders must not be walked either.
        return "type=file;size=1; ../../.bashrc\r\ntype=dir; ..\r\ntype=file;size=1; ..\\..\\x\r\n"
               "type=dir; /etc\r\ntype=file;size=3; fine\r\n";
    }});
    const std::string fake = connect(server.port(), "u", "p");
    auto planned = crawl(app_, fake, {"/home/u/r"});
    EXPECT_EQ(places(planned, "files"), (Places{{"/home/u/r/fine", "/dl/r/fine"}}));
    EXPECT_EQ(places(planned, "directories"), (Places{{"/home/u/r", "/dl/r"}}));
}

TEST_F(FtpCrawl, LinksThatLeadBackUpAreNotWalkedAgain) {
    // pyftpdlib lists a link to a folder as a folder: two links back to the top would make a
    // walk without end, each level twice the one before.
    testing::PyftpdServer server;
    const fs::path r = server.root() / "r";
    fs::create_directories(r / "sub");
    std::ofstream(r / "f.txt") << "f";
    std::ofstream(r / "sub" / "g.txt") << "g";
    // A link's target is resolved from the folder that holds the link: "." here is r itself, ".."
    // in sub is r again, and "../sub" is sub. All four links thus lead to a folder the walk
    // already knows.
    fs::create_directory_symlink(".", r / "again");
    fs::create_directory_symlink(".", r / "and-again");
    fs::create_directory_symlink("..", r / "sub" / "up");
    fs::create_directory_symlink("../sub", r / "sub" / "self");
    const std::string id = connect(server.port(), testing::PyftpdServer::user(), testing::PyftpdServer::password());
    auto reply = crawl(app_, id, {"/r"});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(places(reply, "files"), (Places{{"/r/f.txt", "/dl/r/f.txt"}, {"/r/sub/g.txt", "/dl/r/sub/g.txt"}}));
    // The links are left out as folders too, not merely left unwalked, so the plan holds just the
    // two real ones.
    EXPECT_EQ(places(reply, "directories"), (Places{{"/r", "/dl/r"}, {"/r/sub", "/dl/r/sub"}}));
}

TEST_F(FtpCrawl, ALostConnectionGetsOneReconnectAndEntriesOnce) {
    std::atomic<int> refused{0};
    FakeFtpServer server({
        .mlsd_for = [](const std::string& folder) -> std::string {
            if (folder == "/home/u/r") return "type=dir; sub\r\ntype=file;size=3; top.txt\r\n";
            if (folder == "/home/u/r/sub") return "type=file;size=5; a.txt\r\ntype=file;size=6; b.txt\r\n";
            return "";
        },
        .hook = [&refused](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            // fetch_add returns the old value, so only the first listing of sub gets the 421; the
            // repeat sees 1 and falls through to the normal answer.
            if (line == "MLSD /home/u/r/sub" && refused.fetch_add(1) == 0)
                return "421 Service not available, closing control connection.\r\n";
            return std::nullopt;
        },
    });
    const std::string id = connect(server.port(), "u", "p");
    auto reply = crawl(app_, id, {"/home/u/r"}, "/dl", "c-421");
    EXPECT_EQ(places(reply, "files"), (Places{{"/home/u/r/top.txt", "/dl/r/top.txt"},
                                              {"/home/u/r/sub/a.txt", "/dl/r/sub/a.txt"},
                                              {"/home/u/r/sub/b.txt", "/dl/r/sub/b.txt"}}));
    // places() would hide a file added by both attempts, so the raw array is counted: top.txt,
    // a.txt and b.txt.
    EXPECT_EQ(json::parse(reply.json).at("files").as_array().size(), 3u);
    // One failed attempt and one repeat. The folder is listed again after the reconnect, and no
    // third time.
    EXPECT_EQ(server.count_exact("MLSD /home/u/r/sub"), 2);
    EXPECT_EQ(state_.get_ftp_session_blocking(id)->pool->in_use(), 0u);
}

TEST_F(FtpCrawl, FoldersLeftUnlistedForWantOfAConnectionFailTheCrawl) {
    // The session and the crawl's first connection log in; every later login is refused, and the
    // crawl's connection drops while it lists "a".
    FakeFtpServer server({
        .mlsd_for = [](const std::string& folder) -> std::string {
            if (folder == "/home/u/r") return "type=dir; a\r\ntype=dir; b\r\n";
            return "type=file;size=1; f\r\n";
        },
        .hook = [](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
            // Connections are numbered from 1: the session is 1 and the crawl's first connection
            // is 2, so every login from 3 on is refused, including the reconnect after the drop.
            if (line.starts_with("PASS") && c.index > 2) return "530 Login incorrect.\r\n";
            if (line == "MLSD /home/u/r/a") return FakeFtpServer::kClose;
            return std::nullopt;
        },
    });
    const std::string id = connect(server.port(), "u", "p");
    auto reply = crawl(app_, id, {"/home/u/r"});
    ASSERT_FALSE(reply.ok);
    // Folder "a" was lost with its connection and "b" was still queued. Both count, because a plan
    // that silently lacked them would look complete.
    EXPECT_TRUE(reply.error.starts_with("Download crawl incomplete: 2 folders could not be listed: ")) << reply.error;
    auto session = state_.get_ftp_session_blocking(id);
    EXPECT_EQ(session->pool->in_use(), 0u);

    // The same on the session's own connection, when no other login is accepted.
    FakeFtpServer alone({
        .mlsd_for = [](const std::string& folder) -> std::string {
            return folder == "/home/u/r" ? "type=dir; a\r\ntype=file;size=1; f\r\n" : "";
        },
        .hook = [](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
            // Here even connection 2 is refused, so the pool gets nothing and the walk must use
            // connection 1. When that drops on "a", only "a" is left unlisted.
            if (line.starts_with("PASS") && c.index > 1) return "530 Login incorrect.\r\n";
            if (line == "MLSD /home/u/r/a") return FakeFtpServer::kClose;
            return std::nullopt;
        },
    });
    const std::string single = connect(alone.port(), "u", "p");
    auto sequential = crawl(app_, single, {"/home/u/r"});
    EXPECT_TRUE(sequential.error.starts_with("Download crawl incomplete: 1 folders could not be listed: "))
        << sequential.error;

    // A folder the server refuses is only skipped.
    FakeFtpServer refusing({
        .mlsd_for = [](const std::string& folder) -> std::string {
            return folder == "/home/u/r" ? "type=dir; locked\r\ntype=file;size=1; f\r\n" : "";
        },
        .hook = [](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            if (line == "MLSD /home/u/r/locked") return "550 Permission denied.\r\n";
            return std::nullopt;
        },
    });
    const std::string other = connect(refusing.port(), "u", "p");
    auto skipped = crawl(app_, other, {"/home/u/r"});
    EXPECT_EQ(places(skipped, "files"), (Places{{"/home/u/r/f", "/dl/r/f"}}));
    // The refused folder still has its place in the plan; only its contents are absent. Unlike a
    // lost connection, a refusal is an answer from the server and doesn't fail the crawl.
    EXPECT_EQ(places(skipped, "directories"), (Places{{"/home/u/r", "/dl/r"}, {"/home/u/r/locked", "/dl/r/locked"}}));
}

// remote path -> the reason the crawl gives for a folder it could not read
std::map<std::string, std::string> unread_of(const CommandReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.error;
    std::map<std::string, std::string> out;
    if (!reply.ok) return out;
    const json::value result = json::parse(reply.json);
    for (const auto& item : result.at("unread_directories").as_array())
        out[std::string(item.at("remote_path").as_string())] = std::string(item.at("error").as_string());
    return out;
}

TEST_F(FtpCrawl, FoldersTheServerWillNotListAreNamedWithItsReason) {
    // Past the listing's bound by lines, in little more than 50 MB.
    std::string endless;
    // Counting from 0 up to and including the bound gives one entry more than is allowed.
    for (std::size_t i = 0; i <= kMaxListingEntries; ++i) endless += fmt::format("type=file;size=1; f{}\r\n", i);
    // How the server answers for the folder "bad": to MLSD, and to the CWD and LIST the crawl
    // tries next; empty: the listing without end.
    struct Case {
        const char* name;
        std::string mlsd, cwd, list;
        std::string reason;
    };
    // The first case stops at CWD, so its empty list text is never used. The second lets CWD
    // through so that LIST can fail by itself. The third fails both listings by their length.
    const std::vector<Case> cases = {
        {"refused", "550 Permission denied.\r\n", "550 Permission denied.\r\n", "",
         "Invalid response: [550] Permission denied."},
        {"no data connection", "425 Can't open data connection.\r\n", "", "425 Can't open data connection.\r\n",
         "The server refused the data connection: [425] Can't open data connection."},
        {"too long", "", "", "", listing_too_large_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook has to call the server that is being built with it, so it captures this pointer
        // by reference. The pointer is set before the first connect, and no command can reach the
        // hook earlier.
        FakeFtpServer* self = nullptr;
        FakeFtpServer server({
            .mlsd_for = [&endless](const std::string& folder) -> std::string {
                if (folder == "/home/u/r") return "type=dir; bad\r\ntype=dir; good\r\ntype=file;size=1; f\r\n";
                if (folder == "/home/u/r/bad") return endless;
                return "type=file;size=2; g\r\n";
            },
            .hook = [&](FakeFtpServer::Connection& conn, const std::string& line) -> std::optional<std::string> {
                if (line == "MLSD /home/u/r/bad" && !c.mlsd.empty()) return c.mlsd;
                if (line == "CWD /home/u/r/bad" && !c.cwd.empty()) return c.cwd;
                // LIST arrives without a path, so the folder is known only from the working folder
                // that the preceding CWD set on this connection.
                if (line == "LIST" && conn.cwd == "/home/u/r/bad") {
                    if (!c.list.empty()) return c.list;
                    self->send_data(conn, endless);
                    // send_data has already answered the command; returning nullopt would let the
                    // server handle LIST a second time.
                    return std::string();
                }
                return std::nullopt;
            },
        });
        self = &server;
        const std::string id = connect(server.port(), "u", "p");
        auto reply = crawl(app_, id, {"/home/u/r"});
        EXPECT_EQ(places(reply, "files"), (Places{{"/home/u/r/f", "/dl/r/f"}, {"/home/u/r/good/g", "/dl/r/good/g"}}));
        EXPECT_EQ(places(reply, "directories"),
                  (Places{{"/home/u/r", "/dl/r"}, {"/home/u/r/bad", "/dl/r/bad"}, {"/home/u/r/good", "/dl/r/good"}}));
        EXPECT_EQ(unread_of(reply), (std::map<std::string, std::string>{{"/home/u/r/bad", c.reason}}));
        EXPECT_EQ(places(reply, "unread_directories"), (Places{{"/home/u/r/bad", "/dl/r/bad"}}));
    }
}

TEST_F(FtpCrawl, AFailedDataConnectionLeavesTheSessionOnMlsd) {
    // The session's first listing meets a data connection the server cannot open, for MLSD and
    // for the LIST after it.
    std::atomic<bool> failing{true};
    FakeFtpServer server({
        .mlsd_for = [](const std::string&) -> std::string { return "type=file;size=1; f\r\n"; },
        .hook = [&failing](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            if (line.starts_with("MLSD") && failing) return "425 Can't open data connection.\r\n";
            // exchange clears the flag as it answers, so exactly one MLSD and the LIST after it
            // fail, and everything later succeeds.
            if (line == "LIST" && failing.exchange(false)) return "425 Can't open data connection.\r\n";
            return std::nullopt;
        },
    });
    const std::string id = connect(server.port(), "u", "p");
    auto first = crawl(app_, id, {"/home/u/r"});
    EXPECT_EQ(unread_of(first),
              (std::map<std::string, std::string>{
                  {"/home/u/r", "The server refused the data connection: [425] Can't open data connection."}}));
    auto again = crawl(app_, id, {"/home/u/r"});
    EXPECT_EQ(places(again, "files"), (Places{{"/home/u/r/f", "/dl/r/f"}}));
    EXPECT_EQ(unread_of(again), (std::map<std::string, std::string>{}));
    // One MLSD per crawl and a single LIST in the first. Had the 425 been taken to mean that MLSD
    // is unknown, the second crawl would have gone to LIST instead.
    EXPECT_EQ(server.count("MLSD"), 2);
    EXPECT_EQ(server.count("LIST"), 1);
    EXPECT_EQ(state_.get_ftp_session_blocking(id)->mlsd_support->load(), kMlsdSupported);
}

TEST_F(FtpCrawl, ATreeWithoutEndStopsAtTheDepthBound) {
    // Every folder holds one more, as a server that shows a folder inside itself does.
    FakeFtpServer server(
        {.mlsd_for = [](const std::string&) -> std::string { return "type=dir; d\r\ntype=file;size=1; f\r\n"; }});
    const std::string id = connect(server.port(), "u", "p");
    auto walk = std::async(std::launch::async, [&] { return crawl(app_, id, {"/home/u/r"}); });
    if (walk.wait_for(240s) != std::future_status::ready) {
        // The destructor of a future from std::async waits for its task, so without the cancel the
        // return inside FAIL would block on the endless crawl.
        state_.raise_cancel_all();  // the walk would go on for ever
        FAIL() << "the crawl did not end";
    }
    auto reply = walk.get();
    std::string deep = "/home/u/r";
    // The loop runs kMaxWalkDepth + 1 times. With a bound of 3, the start folder and three levels
    // below it are listed, giving 4 files, and /home/u/r/d/d/d/d is the first folder named as too
    // deep.
    for (std::size_t level = 0; level <= kMaxWalkDepth; ++level) deep += "/d";
    EXPECT_EQ(unread_of(reply), (std::map<std::string, std::string>{{deep, walk_too_deep_text(deep)}}));
    EXPECT_EQ(places(reply, "files").size(), kMaxWalkDepth + 1);
}

TEST_F(FtpCrawl, CancelWhileWorkersWaitStopsThemAndReturnsNothingToThePool) {
    FakeFtpServer server({
        .mlsd_for = [](const std::string& folder) -> std::string {
            return folder == "/home/u/r" ? "type=dir; slow\r\n" : "type=file;size=1; f\r\n";
        },
        .hook = [](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            if (line == "MLSD /home/u/r/slow") std::this_thread::sleep_for(1500ms);  // a slow server, on purpose
            return std::nullopt;
        },
    });
    const std::string id = connect(server.port(), "u", "p");
    auto session = state_.get_ftp_session_blocking(id);
    auto running = std::async(std::launch::async, [&] { return crawl(app_, id, {"/home/u/r"}); });
    // Waits up to 500 * 10 ms = 5 s for the slow listing to begin, so that the cancel lands while
    // a worker is in the middle of it and not before the walk has started.
    for (int i = 0; i < 500 && server.count_exact("MLSD /home/u/r/slow") == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.count_exact("MLSD /home/u/r/slow"), 1);
    state_.raise_cancel_all();
    auto reply = running.get();
    EXPECT_EQ(reply.error, "Download crawl cancelled by user");
    // A connection whose listing was interrupted is not kept for reuse, yet it must no longer
    // count as in use either.
    EXPECT_EQ(session->pool->idle_count(), 0u);
    EXPECT_EQ(session->pool->in_use(), 0u);
    // The last progress event counts r and slow, both found before the cancel. The file inside
    // slow is not counted, though the server does send it in the end.
    EXPECT_EQ(app_.payloads(kCrawlProgressEvent).back(), R"({"scan_type":"download","files":0,"directories":2})");
}

TEST_F(FtpCrawl, AWorkerThatFailsAbnormallyEndsTheCrawlWithoutAHang) {
    const fs::path root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag_ / "w";
    fs::create_directories(root / "sub");
    for (int i = 0; i < 40; ++i) std::ofstream(root / ("f" + std::to_string(i))) << "x";
    for (int i = 0; i < 40; ++i) std::ofstream(root / "sub" / ("g" + std::to_string(i))) << "x";
    const std::string id = connect_pyftpd();
    ThrowingApp app;
    // The crawl id turns on batch events, and with them the exception. It must come back as an
    // error reply, with the other workers stopped and their connections released.
    auto reply = crawl(app, id, {"/" + tag_ + "/w"}, "/dl", "c-throw");
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with("Worker thread error: ")) << reply.error;
    EXPECT_EQ(state_.get_ftp_session_blocking(id)->pool->in_use(), 0u);
    // The session still serves a crawl afterwards.
    auto again = crawl(app_, id, {"/" + tag_ + "/w"});
    EXPECT_EQ(places(again, "files").size(), 80u);
}

TEST_F(FtpCrawl, RequestedItemsAndIgnoreRules) {
    const fs::path root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag_;
    fs::create_directories(root / "pub/dir/skip");
    fs::create_directories(root / "pub/dir/keep");
    std::ofstream(root / "pub/a.txt") << "abc";
    std::ofstream(root / "pub/b.log") << "abc";
    std::ofstream(root / "pub/dir/skip/x") << "x";
    std::ofstream(root / "pub/dir/keep/y") << "y";
    const std::string id = connect_pyftpd();
    const std::string pub = "/" + tag_ + "/pub";
    // A requested folder is walked even though the pattern "dir" matches it, while the requested
    // b.log is dropped by "*.log". Inside dir the patterns apply as usual and remove skip. The
    // empty path and the bare root add nothing, and the backslash in the target becomes a slash.
    auto reply = crawl(app_, id, {pub + "/a.txt", pub + "/b.log", pub + "/dir/", "", " / "}, "C:\\Downloads",
                       std::nullopt, json::array{"skip", "*.log", "dir"});
    EXPECT_EQ(places(reply, "files"),
              (Places{{pub + "/a.txt", "C:/Downloads/a.txt"}, {pub + "/dir/keep/y", "C:/Downloads/dir/keep/y"}}));
    EXPECT_EQ(places(reply, "directories"),
              (Places{{pub + "/dir", "C:/Downloads/dir"}, {pub + "/dir/keep", "C:/Downloads/dir/keep"}}));
    // The requested file comes first in the list, before those found by walking; its content "abc"
    // gives the size 3.
    EXPECT_EQ(json::parse(reply.json).at("files").as_array()[0].as_object().at("size"), 3);
    EXPECT_TRUE(app_.payloads(kRemoteBatchEvent).empty());

    // Cancel-all before the first path: two progress events, no batch.
    app_.clear();
    state_.raise_cancel_all();
    auto cancelled = crawl(app_, id, {pub}, "/dl", "c-x");
    EXPECT_EQ(cancelled.error, "Download crawl cancelled by user");
    EXPECT_EQ(app_.payloads(kCrawlProgressEvent),
              (std::vector<std::string>(2, R"({"scan_type":"download","files":0,"directories":0})")));
    EXPECT_TRUE(app_.payloads(kRemoteBatchEvent).empty());
}

}  // namespace
}  // namespace quillora
