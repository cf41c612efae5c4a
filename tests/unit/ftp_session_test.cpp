// Sessions over a scripted server: connect, listing, the MLSD memo, reconnects, ping and
// disconnect, through the commands where there is one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>

#include "core/crawl_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/text.hpp"
#include "ftp/ops.hpp"
#include "ftp/session.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

using testing::FakeFtpServer;
using testing::RecordingApp;
using Hook = FakeFtpServer::Hook;

// Runs a coroutine of the backend to its end.
template <class Make>
auto run_in_test(Make make) {
    // The coroutine runs on the worker threads while get() blocks the test thread, and an
    // exception thrown inside comes out here. Since nothing returns before the end, the callers'
    // lambdas may capture their locals by reference.
    return asio::co_spawn(Runtime::get().workers(), make(), asio::use_future).get();
}

// Makes a hook that answers commands starting with the prefix. Connections count from 1, so 0
// stands for all of them. An empty result hands the command back to the server's normal handling.
// Prefixes match broadly: "PASS" also catches "PASS pw".
Hook on(std::string prefix, std::string reply, int only_connection = 0) {
    return [=](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
        if (line.rfind(prefix, 0) == 0 && (only_connection == 0 || c.index == only_connection)) return reply;
        return std::nullopt;
    };
}

// Each test gets its own state and recording app, so sessions and logged events of one test can't
// show up in the counts of another.
struct FtpSessionTest : ::testing::Test {
    AppState state;
    RecordingApp app;

    CommandReply call(std::string_view name, const std::string& args) { return invoke(state, app, name, args); }

    // The extra text is pasted in as the last members of the JSON object, so it must be valid
    // members without a trailing comma. Returns the new session's id.
    std::string connect(const FakeFtpServer& server, const std::string& extra = R"("password":"pw")") {
        auto reply = call(
            "ftp_connect",
            fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"u","secure":false,{}}})", server.port(), extra));
        EXPECT_TRUE(reply.ok) << reply.error;
        return json::parse(reply.json).as_string().c_str();
    }
    std::shared_ptr<FtpSession> session(const std::string& id) { return state.get_ftp_session_blocking(id); }
    // The path goes through the JSON serializer because it may need escaping. The reply is an
    // array of two: the folder as resolved, then the entries.
    json::value list(const std::string& id, const std::string& path) {
        auto reply = call("sftp_list_remote",
                          fmt::format(R"({{"sessionId":"{}","path":{}}})", id, json::serialize(json::string(path))));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json) : json::value();
    }
    std::vector<std::string> names(const json::value& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing.as_array()[1].as_array()) out.emplace_back(e.at("name").as_string().c_str());
        return out;
    }
};

// PWD is refused here, so the session has no folder from the server and falls back to "/". Whether
// MLSD works is not probed at connect; the memo stays unknown until a listing needs it.
TEST_F(FtpSessionTest, ConnectRegistersASessionAndReportsItsSteps) {
    FakeFtpServer server({.hook = on("PWD", "550 not today\r\n")});
    const std::string id = connect(server, R"("password":null)");
    EXPECT_TRUE(
        std::regex_match(id, std::regex("ftp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(app.payloads("ssh:connect_log"),
              (std::vector<std::string>{fmt::format(R"("Connecting to FTP server at 127.0.0.1:{}...")", server.port()),
                                        R"("Authenticating as 'u'...")",
                                        R"("FTP authentication successful. Session ready.")"}));
    auto s = session(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->password, std::nullopt);
    EXPECT_EQ(s->current_dir->path, "/");
    EXPECT_EQ(s->mlsd_support->load(), kMlsdUnknown);
    EXPECT_EQ(server.count("PASS"), 1);
    EXPECT_EQ(server.count("PASS "), 1);  // the empty password
    EXPECT_NE(connect(server), id);       // a new session every time
    EXPECT_EQ(state.ftp_sessions.map.size(), 2u);
}

// The session is asked for with TLS, and the refusal of AUTH TLS must end the attempt before any
// login command. The count of USER shows that no name went out over the plain connection; the hook
// on PASS would only matter if it did.
TEST_F(FtpSessionTest, AFailedConnectRegistersNothing) {
    FakeFtpServer server({.hook = on("PASS", "530 Login incorrect.\r\n")});
    auto reply = call("ftp_connect", fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"u","password":"x",)"
                                                 R"("secure":true,"allowInvalidCerts":null}})",
                                                 server.port()));
    ASSERT_FALSE(reply.ok);
    // AUTH TLS is not understood by this server: a TLS text, never a login text
    EXPECT_TRUE(
        reply.error.starts_with("Failed to establish TLS encryption (FTPS) with '127.0.0.1': Invalid "
                                "response: [502]"))
        << reply.error;
    EXPECT_EQ(app.payloads("ssh:connect_log").size(), 2u);
    EXPECT_EQ(app.payloads("ssh:connect_log")[0],
              fmt::format(R"("Connecting to FTPS server at 127.0.0.1:{}...")", server.port()));
    EXPECT_EQ(server.count("USER"), 0);
    EXPECT_TRUE(state.ftp_sessions.map.empty());
}

// Folders come first, then names without regard to case, so the served B, a, z come back as z, a,
// B. The "total" line and the name that points out of the folder are dropped.
TEST_F(FtpSessionTest, ListingResolvesTheFolderAndSortsForDisplay) {
    FakeFtpServer server({.mlsd = false,
                          .list_data = "total 3\r\n"
                                       "-rw-r--r-- 1 u g 1 Jan 1 12:00 B\r\n"
                                       "-rw-r--r-- 1 u g 2 Jan 1 12:00 a\r\n"
                                       "drwxr-xr-x 2 u g 0 Jan 1 12:00 z\r\n"
                                       "-rw-r--r-- 1 u g 2 Jan 1 12:00 ../evil\r\n"});
    const std::string id = connect(server);

    // A blank path means the folder the session is in, here the one the server gave at login.
    auto listing = list(id, "  ");
    EXPECT_EQ(listing.as_array()[0], "/home/u");
    EXPECT_EQ(names(listing), (std::vector<std::string>{"z", "a", "B"}));
    EXPECT_EQ(listing.as_array()[1].as_array()[0].at("path"), "/home/u/z");
    EXPECT_EQ(server.count("CWD"), 1);  // only the LIST after the refused MLSD enters the folder

    // The blanks around the path are trimmed, and a relative path is entered from the current
    // folder. The remembered folder and the entry paths then follow what the server reports.
    listing = list(id, " docs ");
    EXPECT_EQ(listing.as_array()[0], "/home/u/docs");
    EXPECT_EQ(listing.as_array()[1].as_array()[1].at("path"), "/home/u/docs/a");
    EXPECT_EQ(session(id)->current_dir->path, "/home/u/docs");
    EXPECT_EQ(server.count_exact("CWD docs"), 1);

    listing = list(id, "/home/u/docs");
    EXPECT_EQ(server.count("CWD"), 2);  // same folder, still there: no CWD
}

TEST_F(FtpSessionTest, ALongListingKeepsEveryEntryInOrder) {
    std::string data;
    // Names are sent in falling order while sizes rise, so the first line sent has size 0 and
    // number 19999 and must end up last. The padding to five digits makes text order equal number
    // order.
    for (int i = 0; i < 20000; ++i)
        data += fmt::format("-rw-r--r-- 1 u g {} Jan 1 12:00 file with a long name {:05}\r\n", i, 19999 - i);
    FakeFtpServer server({.mlsd = false, .list_data = data});
    const std::string id = connect(server);
    auto listing = list(id, "/big");
    const auto& entries = listing.as_array()[1].as_array();
    ASSERT_EQ(entries.size(), 20000u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].at("name").as_string(), fmt::format("file with a long name {:05}", i));
        ASSERT_EQ(json::value_to<std::uint64_t>(entries[i].at("size")), 19999 - i);
    }
}

// The reply of a listing is the same bytes whatever order the server sends it in: in listing
// order (written as it arrives), in reverse (sorted after), or in order but for one entry far on
// (written ahead, then from the sorted entries), or out of order right where two parse batches
// meet, over LIST and MLSD, large and small.
TEST_F(FtpSessionTest, AListingsReplyIsTheSameInAnyOrderTheServerSends) {
    // Odd names: cases, letters beyond ASCII, quotes, a backslash, a control character, bytes that
    // are no UTF-8, and names that are no single segment (left out).
    const std::vector<std::string> odd = {"Zeta",
                                          "alpha",
                                          "\xc3\x89"
                                          "clair",
                                          "\xc3\xa9t\xc3\xa9",
                                          "Stra\xc3\x9f"
                                          "e",
                                          "say \"hi\"",
                                          "back\\slash",
                                          "tab\there",
                                          "bad\xff"
                                          "byte",
                                          "../evil",
                                          "a\\b"};
    struct Entry {
        std::string name;
        bool dir = false;
        bool link = false;
    };
    // The running number makes every name unique, which the lookup by name further down relies on.
    // Entry 89, for example, takes odd[1], since 89 % 11 is 1, keeps " file" and is a link: "alpha
    // file 00089".
    std::vector<Entry> all;
    for (std::size_t i = 0; i < 12000; ++i)
        all.push_back(
            {fmt::format("{}{} {:05}", odd[i % odd.size()], i % 7 == 0 ? "" : " file", i), i % 97 == 0, i % 89 == 0});
    // The link test comes first, so entry 0, which is both folder and link by its number, is
    // served as a link here. The MLSD form below has no links and serves it as a folder.
    const auto list_line = [](const Entry& e) {
        if (e.link) return fmt::format("lrwxrwxrwx 1 u g 4 Jan 1 12:00 {} -> target of {}\r\n", e.name, e.name);
        return fmt::format("{} 1 owner group {} Jan 1 12:00 {}\r\n", e.dir ? "drwxr-xr-x" : "-rw-r--r--", e.name.size(),
                           e.name);
    };
    const auto mlsd_line = [](const Entry& e) {
        return fmt::format("type={};size={};UNIX.mode=0644; {}\r\n", e.dir ? "dir" : "file", e.name.size(), e.name);
    };
    // The cap is needed because one of the lists below holds fewer entries than count.
    const auto served = [&](const std::vector<Entry>& entries, bool mlsd, std::size_t count) {
        std::string data;
        for (std::size_t i = 0; i < std::min(count, entries.size()); ++i)
            data += mlsd ? mlsd_line(entries[i]) : list_line(entries[i]);
        return data;
    };
    // Each call has its own server and session, so neither the MLSD memo nor the current folder
    // carries over. The reply holds no session id, which lets two replies be compared byte for
    // byte.
    const auto reply_of = [&](bool mlsd, std::string data) {
        // A server that takes UTF-8: bytes that are none become U+FFFD.
        FakeFtpServer server({.mlsd = mlsd,
                              .list_data = mlsd ? "" : data,
                              .mlsd_data = mlsd ? data : "",
                              .hook = on("OPTS UTF8 ON", "200 UTF8 on\r\n")});
        const std::string id = connect(server);
        auto reply = call("sftp_list_remote", fmt::format(R"({{"sessionId":"{}","path":"/big"}})", id));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.json;
    };

    for (const bool mlsd : {false, true}) {
        for (const std::size_t count : {all.size(), std::size_t{40}}) {
            SCOPED_TRACE(fmt::format("{} entries by {}", count, mlsd ? "MLSD" : "LIST"));
            std::vector<Entry> entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
            std::vector<Entry> reversed(entries.rbegin(), entries.rend());
            // The reply to the reversed list is the reference for every other order.
            const std::string sorted = reply_of(mlsd, served(reversed, mlsd, count));
            // The same entries in the order the sorted reply gives them.
            std::map<std::string, Entry> by_name;
            // The reply shows names after invalid bytes were replaced, so the key is the repaired
            // name while the entry keeps the raw bytes. The server has to send the raw ones again
            // for the replies to match.
            for (const auto& e : entries) by_name[sanitize_utf8(e.name)] = e;
            std::vector<Entry> in_order;
            const json::value listing = json::parse(sorted);
            for (const auto& e : listing.as_array()[1].as_array())
                in_order.push_back(by_name.at(std::string(e.at("name").as_string())));
            // From here on, in_order[0] to in_order[kept - 1] are the entries shown, in reply
            // order, and the ones left out are added behind them. The two bounds make sure that
            // the data really has both kinds.
            const std::size_t kept = in_order.size();
            ASSERT_GT(kept, count / 2);
            ASSERT_LT(kept, count);  // the names that are no segment are gone
            for (const auto& e : entries)
                if (!is_joinable_name(e.name)) in_order.push_back(e);  // anywhere: they are left out
            EXPECT_EQ(reply_of(mlsd, served(in_order, mlsd, count)), sorted);
            // In order up to a swap far on, and up to the first entry, sent last.
            std::vector<Entry> swapped = in_order;
            // With 30 entries kept this swaps numbers 27 and 28, so nine tenths arrive in order
            // before the first one that doesn't.
            std::swap(swapped[kept * 9 / 10], swapped[kept * 9 / 10 + 1]);
            EXPECT_EQ(reply_of(mlsd, served(swapped, mlsd, count)), sorted);
            // Stops at kept so that the moved entry is truly the last line sent, with no left-out
            // names around it.
            std::vector<Entry> first_last(in_order.begin() + 1, in_order.begin() + static_cast<std::ptrdiff_t>(kept));
            first_last.push_back(in_order.front());
            EXPECT_EQ(reply_of(mlsd, served(first_last, mlsd, count)), sorted);
            // Only the full list goes on, since the loops below count lines up to the batch size
            // without checking for the end of the list.
            if (count < all.size()) continue;
            // Out of order exactly at the seam of two parse batches, each in order itself: the first
            // line of a batch goes before the last line of the one ahead of it, being the first
            // entry; then the last line of a batch goes after the first of the next, being the last.
            const auto text_bytes = [&](const Entry& e) {
                return (mlsd ? mlsd_line(e) : list_line(e)).size() - 1;  // the batch keeps "\n" alone
            };
            // The seam is the number of lines up to and including the one that brings the sum to
            // the batch size. With a batch of 100 bytes and lines of 40 the sums are 40, 80 and
            // 120, so it is 3 and the smallest entry becomes the fourth line, first in the second
            // batch.
            std::vector<Entry> seam_first(in_order.begin() + 1, in_order.end());
            std::size_t bytes = 0, seam = 0;
            while (bytes < kFtpListingBatchBytes) bytes += text_bytes(seam_first[seam++]);
            seam_first.insert(seam_first.begin() + static_cast<std::ptrdiff_t>(seam), in_order.front());
            EXPECT_EQ(reply_of(mlsd, served(seam_first, mlsd, count)), sorted);
            // Taken at kept - 1, not from the back, because the left-out names follow the real
            // last entry.
            const Entry last = in_order[kept - 1];
            std::vector<Entry> seam_last = in_order;
            seam_last.erase(seam_last.begin() + static_cast<std::ptrdiff_t>(kept - 1));
            // Now the sum must leave room for one more line that itself completes the batch. With
            // the same 100 and 40 the loop stops at 80 after two lines, and the last entry goes in
            // as the third, bringing the sum to 120.
            bytes = 0;
            seam = 0;
            while (bytes + text_bytes(last) < kFtpListingBatchBytes) bytes += text_bytes(seam_last[seam++]);
            ASSERT_LT(bytes, kFtpListingBatchBytes);  // `last` ends the batch
            seam_last.insert(seam_last.begin() + static_cast<std::ptrdiff_t>(seam), last);
            EXPECT_EQ(reply_of(mlsd, served(seam_last, mlsd, count)), sorted);
        }
    }
}

// The hook on PWD looks at the folder of the connection, so the PWD at login still gets its normal
// answer and only the one after entering "nopwd" fails. The reply then names the folder as it was
// asked for.
TEST_F(FtpSessionTest, ListingFailuresKeepTheRememberedFolder) {
    FakeFtpServer server(
        {.hook = [](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
            if (line == "CWD nowhere") return "550 nowhere: No such file or directory\r\n";
            if (line == "CWD closed") return "550 closed: No such file or directory\r\n";
            if (line == "PWD" && c.cwd == "/home/u/nopwd") return "550 no\r\n";
            return std::nullopt;
        }});
    const std::string id = connect(server);
    // Both refusals are ordinary 550 replies and must come through with the server's text. The
    // word "closed" in the second one must not be taken for a sign of a dropped connection.
    for (const char* folder : {"nowhere", "closed"}) {
        auto reply = call("sftp_list_remote", fmt::format(R"({{"sessionId":"{}","path":"{}"}})", id, folder));
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, fmt::format("Failed to change directory to '{}': Invalid response: [550] {}: No such "
                                           "file or directory",
                                           folder, folder));
    }
    // a folder named "closed" is no lost connection: no reconnect
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(session(id)->current_dir->path, "/home/u");

    auto listing = list(id, "nopwd");
    EXPECT_EQ(listing.as_array()[0], "nopwd");  // PWD failed after the CWD
}

TEST_F(FtpSessionTest, ALostConnectionReconnectsOnceBackInTheFolder) {
    // the first connection hangs up at its first LIST
    FakeFtpServer server({.mlsd = false,
                          .list_data = "-rw-r--r-- 1 u g 1 Jan 1 12:00 f\r\n",
                          .hook = on("LIST", FakeFtpServer::kClose, 1)});
    const std::string id = connect(server);
    // Set by hand, without any command to the server, so the exact "CWD /srv/data" counted below
    // can only come from the reconnect.
    session(id)->current_dir->path = "/srv/data";
    auto listing = list(id, "/srv/data/sub");
    EXPECT_EQ(listing.as_array()[0], "/srv/data/sub");
    EXPECT_EQ(names(listing), std::vector<std::string>{"f"});
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.count("PASS"), 2);
    EXPECT_EQ(server.count_exact("CWD /srv/data"), 1);  // the reconnect went back to the remembered folder
}

// The listing meets a 421, which counts as a lost connection, and the login of the one reconnect
// is refused. The caller gets the 421 that started it, not the login error, and the remembered
// folder stays as it was.
TEST_F(FtpSessionTest, AFailedReconnectAnswersTheFirstError) {
    FakeFtpServer server(
        {.mlsd = false,
         .hook = [](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
             if (c.index == 1 && line == "LIST") return "421 Service not available, closing control connection.\r\n";
             if (c.index > 1 && line.starts_with("PASS")) return "530 Login incorrect.\r\n";
             return std::nullopt;
         }});
    const std::string id = connect(server);
    auto reply = call("sftp_list_remote", fmt::format(R"({{"sessionId":"{}","path":""}})", id));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error,
              "Failed to list directory: Invalid response: [421] Service not available, closing control "
              "connection.");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(session(id)->current_dir->path, "/home/u");
}

// Only the first connection drops at NOOP, so the ping finds it dead, logs in again and can still
// answer true.
TEST_F(FtpSessionTest, PingRepairsADroppedSessionAndNeverWaitsForABusyOne) {
    FakeFtpServer server({.hook = on("NOOP", FakeFtpServer::kClose, 1)});
    const std::string id = connect(server);
    const std::string args = fmt::format(R"({{"sessionId":"{}"}})", id);
    auto reply = call("sftp_ping", args);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "true");
    EXPECT_EQ(server.count("PASS"), 2);  // one new login

    auto s = session(id);
    const int noops = server.count("NOOP");
    // Holding the connection's mutex plays a transfer in progress. Ping has to answer true without
    // sending a NOOP; if it waited for the lock this call would never return, as the unlock comes
    // after it.
    s->connection->mutex.lock_blocking();
    reply = call("sftp_ping", args);
    s->connection->mutex.unlock();
    EXPECT_EQ(reply.json, "true");
    EXPECT_EQ(server.count("NOOP"), noops);

    // For an unknown session ping answers false as a normal result, while the listing reports an
    // error.
    EXPECT_EQ(call("sftp_ping", R"({"sessionId":"nope"})").json, "false");
    reply = call("sftp_list_remote", R"({"sessionId":"nope","path":"/"})");
    EXPECT_EQ(reply.error, "Session 'nope' not found");
}

TEST_F(FtpSessionTest, PingAnswersFalseWhenTheServerIsGone) {
    auto server = std::make_unique<FakeFtpServer>(FakeFtpServer::Options{.hook = on("NOOP", FakeFtpServer::kClose)});
    const std::string id = connect(*server);
    // With the server destroyed the reconnect has nothing to reach, so the ping can't repair the
    // session this time.
    server.reset();
    EXPECT_EQ(call("sftp_ping", fmt::format(R"({{"sessionId":"{}"}})", id)).json, "false");
}

TEST_F(FtpSessionTest, ClosingQuitsEveryConnectionAndLeavesTheList) {
    FakeFtpServer server({});
    const std::string id = connect(server);
    const std::string other = connect(server);
    auto s = session(id);
    // Two more logins are put into the pool as idle connections. Each is registered before it is
    // returned, because the pool counts a return against the connections it knows to be out.
    for (int i = 0; i < 2; ++i) {
        auto fresh = ftp_open_connection(s->connect_params());
        ASSERT_TRUE(fresh);
        s->pool->register_fresh();
        ftp_pool_return(*s->pool, PooledFtpConnection{std::move(fresh->connection)});
    }
    auto infos = run_in_test([&] { return list_ftp_sessions(state); });
    EXPECT_EQ(infos.size(), 2u);
    EXPECT_EQ(to_json(infos[0]).find(R"("protocol":"ftp")") != std::string::npos, true);

    EXPECT_TRUE(run_in_test([&] { return close_ftp_session(state, id); }));
    // One QUIT for the session's own connection and two for the idle ones. The other session lives
    // on the same server, so a fourth would mean it was closed as well.
    EXPECT_EQ(server.count("QUIT"), 3);
    EXPECT_FALSE(run_in_test([&] { return close_ftp_session(state, id); }));
    infos = run_in_test([&] { return list_ftp_sessions(state); });
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].session_id, other);
}

// These tests call the listing function directly, with a connection and a memo of their own, to
// watch how the memo moves between unknown, supported and unsupported.
struct FtpListEntries : ::testing::Test {
    std::atomic<std::uint8_t> memo{kMlsdUnknown};
    FtpConnection open(const FakeFtpServer& server) {
        auto opened = ftp_open_connection({.host = "127.0.0.1", .port = server.port(), .username = "u"});
        EXPECT_TRUE(opened) << opened.error().text;
        return std::move(opened->connection);
    }
};

// The first round tries MLSD, is refused and falls back to LIST; the second goes straight to LIST.
// That gives one MLSD in total but two CWDs, since LIST has to enter the folder in each round.
TEST_F(FtpListEntries, ARefusedMlsdWhileUnknownMeansListForGood) {
    FakeFtpServer server({.mlsd = false, .list_data = "-rw-r--r-- 1 u g 3 Jan 1 12:00 f\r\n"});
    auto connection = open(server);
    for (int i = 0; i < 2; ++i) {
        auto entries = ftp_list_entries(connection, "/x", memo);
        ASSERT_TRUE(entries) << entries.error().text;
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0].path, "/x/f");
        EXPECT_EQ(memo.load(), kMlsdUnsupported);
    }
    EXPECT_EQ(server.count("MLSD"), 1);
    EXPECT_EQ(server.count("CWD /x"), 2);
}

// The second MLSD is refused and that one listing falls back to LIST, which serves "l" where MLSD
// serves "m". The third round tries MLSD again, hence m, l, m. The cdir line is the folder itself
// and adds no entry.
TEST_F(FtpListEntries, ASupportedMlsdStaysSupportedAfterOneRefusal) {
    int calls = 0;
    FakeFtpServer server(
        {.list_data = "-rw-r--r-- 1 u g 3 Jan 1 12:00 l\r\n",
         .mlsd_data = "type=file;size=4; m\r\ntype=cdir; .\r\n",
         .hook = [&](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
             if (line.starts_with("MLSD") && ++calls == 2) return "550 not now\r\n";
             return std::nullopt;
         }});
    auto connection = open(server);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto entries = ftp_list_entries(connection, "/", memo);
        ASSERT_TRUE(entries) << entries.error().text;
        ASSERT_EQ(entries->size(), 1u);
        seen.push_back((*entries)[0].name);
        EXPECT_EQ(memo.load(), kMlsdSupported);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"m", "l", "m"}));
}

TEST_F(FtpListEntries, ALostConnectionOrARefusedPathLeavesTheMemo) {
    FakeFtpServer server({.hook = on("MLSD", FakeFtpServer::kClose)});
    auto connection = open(server);
    // A line break in the path would end the command and turn the rest into one of its own. The
    // path is refused before anything is sent, so the connection stays usable for the next call.
    auto refused = ftp_list_entries(connection, "/a\r\nDELE b", memo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Invalid path: contains control characters");
    EXPECT_EQ(memo.load(), kMlsdUnknown);
    EXPECT_EQ(server.count("MLSD"), 0);
    EXPECT_EQ(server.count("DELE"), 0);

    // A hang-up says nothing about whether the server knows MLSD, so the memo must stay unknown
    // and a later connection can try again.
    auto lost = ftp_list_entries(connection, "/", memo);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(is_lost_connection(lost.error()));
    EXPECT_EQ(memo.load(), kMlsdUnknown);
}

TEST(FtpCrawlReconnect, ReusesALiveIdleConnectionElseLogsInAfresh) {
    // the first connection no longer answers NOOP
    FakeFtpServer server({.hook = on("NOOP", FakeFtpServer::kClose, 1)});
    FtpConnectParams params{.host = "127.0.0.1", .port = server.port(), .username = "u"};
    FtpConnectionPool pool;
    auto stale = ftp_open_connection(params);
    ASSERT_TRUE(stale);
    // Registering raises the count to 1 and the return brings it back to 0, leaving one idle
    // connection that will fail its check.
    pool.register_fresh();
    ftp_pool_return(pool, PooledFtpConnection{std::move(stale->connection)});

    // The idle connection is taken, fails the NOOP and is given up, then a new login is counted.
    // One in use at the end shows that the dead one is no longer counted.
    auto first = ftp_crawl_reconnect(pool, params);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connection->transfer_type(), FtpTransferType::Image);  // a fresh login, TYPE I
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(pool.in_use(), 1u);

    ftp_pool_return(pool, std::move(*first));
    auto second = ftp_crawl_reconnect(pool, params);
    ASSERT_TRUE(second);
    EXPECT_EQ(server.connections(), 2);  // the idle one answered NOOP
    EXPECT_EQ(pool.in_use(), 1u);

    // Nothing is expected to listen on port 1, so the login fails. A failed login must not stay
    // counted, or later callers would wait for a connection that never comes back.
    FtpConnectParams nowhere = params;
    nowhere.port = 1;
    FtpConnectionPool empty;
    EXPECT_FALSE(ftp_crawl_reconnect(empty, nowhere));
    EXPECT_EQ(empty.in_use(), 0u);
}

// The fourth login is the one refused: the first opens the connection, the second and third are
// the two reconnects that succeed, and the fourth is the last call. An added login here would
// shift which step fails.
TEST(FtpReconnect, ReturnsToTheFolderOrKeepsTheOldConnection) {
    std::atomic<int> logins = 0;  // each connection is served on a thread of its own
    FakeFtpServer server(
        {.hook = [&](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            if (line.starts_with("CWD")) return "550 gone\r\n";
            if (line.starts_with("PASS") && ++logins == 4) return "530 Login incorrect.\r\n";
            return std::nullopt;
        }});
    FtpConnectParams params{.host = "127.0.0.1", .port = server.port(), .username = "u"};
    FtpConnectionSlot slot;
    FtpCurrentDir current_dir{.path = "/"};
    auto opened = ftp_open_connection(params);
    ASSERT_TRUE(opened);
    slot.connection = std::move(opened->connection);

    // With "/" remembered there is no folder to go back to, so no CWD is sent.
    ASSERT_TRUE(ftp_reconnect_blocking(params, slot, current_dir));
    EXPECT_EQ(server.count("CWD"), 0);
    current_dir.path = "/somewhere";
    ASSERT_TRUE(ftp_reconnect_blocking(params, slot, current_dir));  // a refused CWD does not matter
    EXPECT_EQ(server.count_exact("CWD /somewhere"), 1);

    // The address identifies the client in the slot. It must be unchanged after the failure, which
    // shows that the old connection is replaced only once the new login has succeeded.
    FtpClient* before = slot.connection.client.get();
    auto failed = ftp_reconnect_blocking(params, slot, current_dir);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "FTP authentication failed for user 'u': Invalid response: [530] Login incorrect.");
    EXPECT_EQ(slot.connection.client.get(), before);
}

}  // namespace
}  // namespace quillora
