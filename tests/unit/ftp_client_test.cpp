// The protocol layer alone, against a scripted server: replies, refusals, passive data
// connections and the deadlines of the opening.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "ftp/client.hpp"
#include "ftp/connection.hpp"
#include "support/ftp_fake_server.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::FakeFtpServer;

// Answers each line that begins with verb, whatever follows it, and returns nullopt for the rest,
// which leaves them to the server's own answers. With an empty reply the client gets no answer and
// waits; kClose drops the connection. Both strings are captured by value, since the hook outlives
// this call.
FakeFtpServer::Hook on(std::string verb, std::string reply) {
    return [verb, reply](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
        if (line.rfind(verb, 0) == 0) return reply;
        return std::nullopt;
    };
}

// A failed connection returns nullptr, so callers must ASSERT the result before using it; a failed
// login is only recorded and the client still comes back. EXPECT is used because ASSERT cannot
// leave a function that returns a value.
std::unique_ptr<FtpClient> logged_in(FakeFtpServer& server) {
    auto client = FtpClient::connect("127.0.0.1", server.port());
    EXPECT_TRUE(client) << client.error().text;
    if (!client) return nullptr;
    EXPECT_TRUE((*client)->login("u", "p"));
    (*client)->end_connect_phase();
    return std::move(*client);
}

TEST(FtpClient, ReadsRepliesOfEveryShape) {
    // The greeting is one reply of three lines: 220- opens it, the middle line has no code, and
    // 220 with a space ends it. A line left unread would be taken for the answer to USER and break
    // the login.
    FakeFtpServer server(
        {.greeting = "220-Welcome\r\n to the\r\n220 fake server\r\n",
         .hook = [](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
             if (line == "HELP") return "214-first\r\n middle\r\n214 last\r\n";
             if (line == "STAT") return "211\r\n";
             if (line == "SITE X") return "550 nope\r\n";
             if (line == "SITE Y") return "550 \xff\xfe\r\n";
             if (line == "SITE Z") return "garbage\r\n";
             return std::nullopt;
         }});
    auto client = logged_in(server);
    ASSERT_TRUE(client);

    auto help = client->command("HELP", {214});
    ASSERT_TRUE(help) << help.error().text;
    // The code and its separator go from the first and the last line; a middle line keeps its
    // leading space.
    EXPECT_EQ(help->text, "first\n middle\nlast");
    auto stat = client->command("STAT", {211});
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->text, "");

    struct Case {
        const char* line;
        FtpErrorKind kind;
        int code;
        const char* text;
    } cases[] = {
        {"SITE X", FtpErrorKind::Reply, 550, "Invalid response: [550] nope"},
        {"SITE Y", FtpErrorKind::Reply, 550, "Invalid response: [550] "},
        {"SITE Z", FtpErrorKind::Syntax, 0, "Response contains an invalid syntax"},
    };
    // One connection serves all three cases, as none of these errors counts as a lost connection.
    // The bytes FF FE are not UTF-8 and leave the text empty, but the reply code survives.
    for (const auto& c : cases) {
        auto r = client->command(c.line, {200});
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().kind, c.kind) << c.line;
        EXPECT_EQ(r.error().reply_code, c.code) << c.line;
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_FALSE(is_lost_connection(r.error()));
    }
}

// 425 gets a text of its own; another refusal on the data path reads "Invalid response", as the
// LIST test below shows.
TEST(FtpClient, ARefusedDataConnectionIsCalledThat) {
    FakeFtpServer server(
        {.hook = [](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            if (line == "RETR x") return "425 Unable to build data connection: Operation not permitted\r\n";
            return std::nullopt;
        }});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    auto opened = client->open_data("RETR x");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().reply_code, 425);
    EXPECT_EQ(opened.error().text,
              "The server refused the data connection: [425] Unable to build data connection: Operation not permitted");
}

TEST(FtpClient, RefusesControlCharactersBeforeSendingAnything) {
    FakeFtpServer server({});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    const auto before = server.received();
    // FTP ends a command at its line end, so a break inside a path would make the server read DELE
    // x as a second command. The explicit length 3 keeps the NUL in the last path.
    for (std::string path :
         {std::string("a\r\nDELE x"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        auto r = client->cwd(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FtpErrorKind::Input);
        EXPECT_EQ(r.error().text, "Invalid path: contains control characters");
        EXPECT_FALSE(is_lost_connection(r.error()));
        auto listed = client->mlsd(path);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, FtpErrorKind::Input);
    }
    // The NOOP is a marker: exactly one line more than before proves that none of the eight
    // refused calls reached the server, and that the connection still works.
    EXPECT_TRUE(client->noop());
    auto after = server.received();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(), "NOOP");
}

TEST(FtpClient, DataGoesOnlyToTheControlPeer) {
    // EPSV refused, and PASV names an address that is not the server's
    FakeFtpServer server({.epsv = false, .pasv_host = "10,255,255,1", .list_data = "line one\r\nline two\n"});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
        auto lines = client->list();
        ASSERT_TRUE(lines) << lines.error().text;
        EXPECT_EQ(*lines, (std::vector<std::string>{"line one", "line two"}));
    }
    // One entry for each listing. The client takes only the port from the PASV reply and connects
    // to the address of its control connection.
    EXPECT_EQ(server.data_peers(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(server.count("EPSV"), 1);  // refused once, not asked again
    EXPECT_EQ(server.count("PASV"), 2);
}

TEST(FtpClient, LongListingsArriveLineByLine) {
    // lines of every length, so that line ends fall on and across the read boundaries
    std::string data;
    std::vector<std::string> want;
    for (int i = 0; i < 30000; ++i) {
        // Up to 96 letters and then the index, so that no two lines are equal and a lost, doubled
        // or swapped line shows.
        want.push_back(std::string(static_cast<std::size_t>(i % 97), 'a' + static_cast<char>(i % 26)) +
                       std::to_string(i));
        data += want.back() + (i % 3 ? "\r\n" : "\n");
    }
    data.pop_back();  // the last line has no line end at all
    // The last index, 29999, leaves 2 when divided by 3, so its line ended in CRLF and the CR has
    // to go as well.
    if (data.back() == '\r') data.pop_back();
    FakeFtpServer server({.list_data = data});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    auto lines = client->list();
    ASSERT_TRUE(lines) << lines.error().text;
    EXPECT_EQ(*lines, want);
}

TEST(FtpClient, PrefersExtendedPassiveMode) {
    FakeFtpServer server({.mlsd_data = "type=file; a\r\n"});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    auto lines = client->mlsd("/x");
    ASSERT_TRUE(lines) << lines.error().text;
    EXPECT_EQ(*lines, (std::vector<std::string>{"type=file; a"}));
    EXPECT_EQ(server.count("EPSV"), 1);
    EXPECT_EQ(server.count("PASV"), 0);
    EXPECT_EQ(server.count("MLSD /x"), 1);
}

// A store asks whether its file is there with the passive request sent behind it: the next data
// connection uses that port, and any other command in between makes it ask again.
TEST(FtpClient, ASizeAskedBeforeDataBringsTheNextDataPort) {
    struct Case {
        const char* name;
        bool epsv;
        std::string size_reply;
        bool command_between;
        // One where the early EPSV serves the listing too, even when SIZE gets a 550. Two where
        // NOOP spent the early port and the listing asked again, or where the EPSV was refused and
        // a PASV had to follow.
        int passive_requests;  // EPSV or PASV, all told
    } cases[] = {
        {"there", true, "213 42\r\n", false, 1},
        {"not there", true, "550 no such file\r\n", false, 1},
        {"a command between", true, "213 42\r\n", true, 2},
        {"EPSV refused", false, "213 42\r\n", false, 2},
    };
    for (const auto& c : cases) {
        FakeFtpServer server({.epsv = c.epsv, .list_data = "entry\r\n", .hook = on("SIZE", c.size_reply)});
        auto client = logged_in(server);
        ASSERT_TRUE(client) << c.name;
        auto size = client->size_before_data("/f");
        if (c.size_reply.starts_with("213")) {
            ASSERT_TRUE(size) << c.name << ": " << size.error().text;
            EXPECT_EQ(*size, 42u) << c.name;
        } else {
            ASSERT_FALSE(size) << c.name;
            EXPECT_EQ(size.error().reply_code, 550) << c.name;
        }
        if (c.command_between) {
            EXPECT_TRUE(client->noop()) << c.name;
        }
        auto lines = client->list();
        ASSERT_TRUE(lines) << c.name << ": " << lines.error().text;
        EXPECT_EQ(*lines, (std::vector<std::string>{"entry"})) << c.name;
        EXPECT_EQ(server.count("EPSV") + server.count("PASV"), c.passive_requests) << c.name;
        // The replies stayed in step.
        auto pwd = client->pwd();
        // Had a reply been left unread, PWD would get that one instead of its own and fail here.
        ASSERT_TRUE(pwd) << c.name << ": " << pwd.error().text;
        EXPECT_EQ(*pwd, "/home/u") << c.name;
    }
}

// A download the server has ended asks for the next data port before it reads the closing reply:
// the next data connection needs no passive request of its own, whichever of the two replies
// comes first, and a refused closing reply still fails the download. A server that refuses the
// early request while it ends the transfer still has the download succeed, and EPSV stays in use.
TEST(FtpClient, AFinishedDownloadAsksForTheNextDataPort) {
    struct Case {
        const char* name;
        bool epsv;
        bool passive_first;    // the server answers the passive request before the closing reply
        bool early_refused;    // it refuses the first one before its closing reply
        std::string closing;   // of the first download
        // Three are the EPSV for the first download, one at its end that serves the second, and
        // one at the end of that which serves the listing. Four are a refused EPSV and three PASV
        // or, after the early refusal, one EPSV for each of the three data connections and the
        // refused one.
        int passive_requests;  // EPSV or PASV, all told, after two downloads and a listing
    } cases[] = {
        {"in order", true, false, false, "226 done", 3},
        {"passive request answered first", true, true, false, "226 done", 3},
        {"closing reply refused", true, false, false, "451 disk failed", 3},
        {"EPSV refused", false, false, false, "226 done", 4},
        // No more asked ahead: each later data connection asks for its own port.
        {"passive request refused before the closing reply", true, false, true, "226 done", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook needs the server it is part of, which does not exist yet while its options are
        // built. The pointer is set right after construction, before a client connects and the
        // hook can run.
        FakeFtpServer* server = nullptr;
        bool closing_due = false;
        FakeFtpServer fake(
            {.epsv = c.epsv,
             .list_data = "entry\r\n",
             .files = {{"/a", "first"}, {"/b", "second"}},
             .hook = [&](FakeFtpServer::Connection& conn, const std::string& line) -> std::optional<std::string> {
                 const bool first = line == "RETR /a";
                 // The closing reply is held back for both downloads when the passive request is
                 // answered first, but only for the first download when that request is refused.
                 const bool late = c.passive_first || (c.early_refused && first);
                 if (line.starts_with("RETR ") && (late || first)) {
                     const std::string closing = first ? c.closing : "226 done";
                     // send_data carries out the transfer here, so the hook itself returns an
                     // empty string. With late set no closing reply goes out, and the EPSV branch
                     // below has to send it. A RETR that is neither first nor late falls through
                     // to nullopt and is left to the server's files.
                     server->send_data(conn, first ? "first" : "second", late ? "" : closing);
                     closing_due = late;
                     return "";
                 }
                 // The exchange clears the flag, so only the first EPSV after such a download
                 // carries the held-back 226. It goes out behind the passive reply or the 503, so
                 // the client meets the two replies in the reverse of the usual order.
                 if (line == "EPSV" && std::exchange(closing_due, false))
                     return (c.early_refused ? std::string("503 Transfer in progress\r\n") : server->offer_port(conn)) +
                            "226 done\r\n";
                 return std::nullopt;
             }});
        server = &fake;
        auto client = logged_in(fake);
        ASSERT_TRUE(client);
        for (std::string path : {"/a", "/b"}) {
            auto stream = client->open_data("RETR " + path);
            ASSERT_TRUE(stream) << path << ": " << stream.error().text;
            std::string got;
            std::vector<char> chunk(64);
            for (;;) {
                auto n = (*stream)->read_some(chunk);
                ASSERT_TRUE(n) << n.error().text;
                if (*n == 0) break;
                got.append(chunk.data(), *n);
            }
            EXPECT_EQ(got, path == "/a" ? "first" : "second");
            auto finished = client->finish_data_asking_next(std::move(*stream));
            // All bytes have arrived, yet the 451 fails the download. The loop goes on to the
            // second file, which shows that the port asked for ahead is still used.
            if (path == "/a" && c.closing.starts_with("451")) {
                ASSERT_FALSE(finished);
                EXPECT_EQ(finished.error().reply_code, 451);
            } else {
                EXPECT_TRUE(finished) << path << ": " << finished.error().text;
            }
        }
        auto lines = client->list();
        ASSERT_TRUE(lines) << lines.error().text;
        EXPECT_EQ(*lines, (std::vector<std::string>{"entry"}));
        EXPECT_EQ(fake.count("EPSV") + fake.count("PASV"), c.passive_requests);
        if (c.epsv) {
            // A 503 to the early request must not be taken for a server without EPSV, or later
            // connections would turn to PASV.
            EXPECT_EQ(fake.count("PASV"), 0);
        }
        // The replies stayed in step.
        auto pwd = client->pwd();
        ASSERT_TRUE(pwd) << pwd.error().text;
        EXPECT_EQ(*pwd, "/home/u");
    }
}

TEST(FtpClient, AFailedCommandOnTheDataPathKeepsRepliesInStep) {
    FakeFtpServer server({.hook = on("LIST", "550 no such folder\r\n")});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    // A refused LIST has no closing reply to come. Waiting for one would hang, and a reply left
    // unread would be taken for the answer to PWD.
    auto lines = client->list();
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().text, "Invalid response: [550] no such folder");
    auto pwd = client->pwd();
    ASSERT_TRUE(pwd) << pwd.error().text;
    EXPECT_EQ(*pwd, "/home/u");
}

// A connection's type is what the server last accepted: a listing leaves it, a refused TYPE
// forgets it, and TYPE goes out only where the server is not known to be in the type wanted.
TEST(FtpClient, TheRecordedTypeIsOnlyWhatTheServerLastAccepted) {
    std::atomic<int> type_i = 0;
    FakeFtpServer server(
        {.list_data = "a\r\n",
         .hook = [&](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
             // Refusing the form with N makes the client try the bare TYPE A, so a switch to ASCII
             // costs two lines.
             if (line == "TYPE A N") return "504 bare TYPE A only\r\n";
             if (line == "TYPE I" && ++type_i == 2) return "500 not now\r\n";
             return std::nullopt;
         }});
    auto client = logged_in(server);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->transfer_type(), std::nullopt);  // the server's default is not taken on trust
    const auto image = [&] { return client->use_type(FtpTransferType::Image); };
    const auto ascii = [&] { return client->use_type(FtpTransferType::Ascii); };
    const auto listing = [&]() -> FtpStatus {
        auto lines = client->list();
        if (!lines) return ftp_fail(lines.error());
        return {};
    };
    struct Step {
        const char* what;
        std::function<FtpStatus()> run;
        bool ok;
        // A running total, so the steps depend on their order: image makes 1, ASCII adds both its
        // forms for 3, the refused image makes 4, and ASCII tries both forms again for 6.
        int type_lines;  // TYPE commands sent so far
        std::optional<FtpTransferType> after;
    } steps[] = {
        {"image", image, true, 1, FtpTransferType::Image},
        {"listing", listing, true, 1, FtpTransferType::Image},
        {"image again", image, true, 1, FtpTransferType::Image},
        {"ascii, the bare form after the refusal", ascii, true, 3, FtpTransferType::Ascii},
        {"ascii again", ascii, true, 3, FtpTransferType::Ascii},
        {"image refused", image, false, 4, std::nullopt},
        {"ascii after the refusal", ascii, true, 6, FtpTransferType::Ascii},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.run().has_value(), step.ok);
        EXPECT_EQ(server.count("TYPE"), step.type_lines);
        EXPECT_EQ(client->transfer_type(), step.after);
    }
}

// A caller must recognise both ways of losing a connection: the server closes it without a word,
// or announces the end with 421, which arrives as a normal reply with a code.
TEST(FtpClient, LostConnectionsCarryTheirKind) {
    FakeFtpServer dropping({.hook = on("NOOP", FakeFtpServer::kClose)});
    auto client = logged_in(dropping);
    ASSERT_TRUE(client);
    auto r = client->noop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FtpErrorKind::Closed);
    EXPECT_TRUE(is_lost_connection(r.error()));

    FakeFtpServer closing({.hook = on("NOOP", "421 Timeout.\r\n")});
    client = logged_in(closing);
    ASSERT_TRUE(client);
    r = client->noop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reply_code, 421);
    EXPECT_TRUE(is_lost_connection(r.error()));

    // 102,400 bytes without a line end. The client has to give up with a syntax error instead of
    // collecting the line without limit.
    FakeFtpServer endless({.hook = on("NOOP", std::string(100 * 1024, 'x'))});
    client = logged_in(endless);
    ASSERT_TRUE(client);
    r = client->noop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FtpErrorKind::Syntax);
}

TEST(FtpClient, TheOpeningIsBoundFromTheFirstByte) {
    // The opening falls under connect, not under io. A step that waited by io would stall the test
    // for 30 s before it failed.
    const FtpOpenOptions quick{.timeouts = {.connect = 300ms, .io = 30s}};
    FtpConnectParams params{.host = "127.0.0.1", .username = "u", .password = "secret"};

    FakeFtpServer silent({.greet = false});
    params.port = silent.port();
    auto opened = ftp_open_connection(params, quick);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, FtpErrorKind::Timeout);
    EXPECT_EQ(opened.error().text, fmt::format("Failed to connect to FTP server 127.0.0.1:{}: Connection error: "
                                               "Connection timed out",
                                               silent.port()));

    // greets, then never answers the login
    FakeFtpServer stalling({.hook = on("USER", "")});
    params.port = stalling.port();
    opened = ftp_open_connection(params, quick);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, FtpErrorKind::Timeout);
    EXPECT_EQ(opened.error().text, "FTP authentication failed for user 'u': Connection error: Connection timed out");

    // and secure on a server that never answers AUTH TLS: a TLS text
    FakeFtpServer no_tls({.hook = on("AUTH", "")});
    params.port = no_tls.port();
    // params is shared by all three openings, so secure is set last and the two before it run as
    // plain FTP.
    params.secure = true;
    opened = ftp_open_connection(params, quick);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().text.starts_with("Failed to establish TLS encryption (FTPS) with '127.0.0.1': "))
        << opened.error().text;
    // The login waits for the greeting, so a server that never greets must not see the password.
    for (const auto& line : silent.received()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(FtpClient, OpeningAConnection) {
    FakeFtpServer server({.hook = on("PWD", "550 no\r\n")});
    FtpConnectParams params{.host = "127.0.0.1", .port = server.port(), .username = "u", .password = ""};
    auto opened = ftp_open_connection(params);
    ASSERT_TRUE(opened) << opened.error().text;
    // A refused PWD does not fail the opening; the folder is then the root.
    EXPECT_EQ(opened->pwd, "/");
    EXPECT_EQ(opened->connection.form(), FtpConnection::Form::Plain);
    auto lines = server.received();
    // The order counts, and an empty password still sends PASS with its space.
    EXPECT_EQ(lines, (std::vector<std::string>{"USER u", "PASS ", "TYPE I", "PWD"}));

    FakeFtpServer refusing({.hook = on("PASS", "530 Login incorrect.\r\n")});
    params.port = refusing.port();
    opened = ftp_open_connection(params);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "FTP authentication failed for user 'u': Invalid response: [530] Login incorrect.");
}

TEST(FtpReplyTexts, PassiveAddressesAndFolders) {
    // The last two numbers are the high and the low byte of the port: 195 and 80 give 50000.
    // Parentheses are not required, but six numbers are; 300 does not fit a byte, and port 0 is
    // refused.
    EXPECT_EQ(parse_pasv_port("Entering Passive Mode (127,0,0,1,195,80)."), 195 * 256 + 80);
    EXPECT_EQ(parse_pasv_port("=10,1,2,3,0,21"), 21);
    EXPECT_EQ(parse_pasv_port("Entering Passive Mode (127,0,0,1,300,80)"), std::nullopt);
    EXPECT_EQ(parse_pasv_port("(1,2,3,4,5)"), std::nullopt);
    EXPECT_EQ(parse_pasv_port("(1,2,3,4,0,0)"), std::nullopt);
    // The separator need not be a bar, as the next case shows. 70000 is past the highest port,
    // 65535, and a filled address field is refused.
    EXPECT_EQ(parse_epsv_port("Entering Extended Passive Mode (|||6446|)"), 6446);
    EXPECT_EQ(parse_epsv_port("ok (!!!21!)"), 21);
    EXPECT_EQ(parse_epsv_port("(|||70000|)"), std::nullopt);
    EXPECT_EQ(parse_epsv_port("(||1|2|)"), std::nullopt);
    // A doubled quote inside the folder stands for one, and a single one ends it. An empty folder
    // is a result, unlike a reply without quotes.
    EXPECT_EQ(parse_pwd_reply("\"/home/u\" is current"), "/home/u");
    EXPECT_EQ(parse_pwd_reply("\"/a \"\"q\"\" b\" ok"), "/a \"q\" b");
    EXPECT_EQ(parse_pwd_reply("\"\""), "");
    EXPECT_EQ(parse_pwd_reply("no quotes"), std::nullopt);
    EXPECT_EQ(split_lines("a\r\nb\n\r\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace quillora
