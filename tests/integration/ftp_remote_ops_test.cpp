// The remote pane's file commands on FTP sessions, through the dispatcher, against the real
// servers of tests/peers and, for faults a real server will not make on request, a scripted one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/walk_limits.hpp"
#include "ftp/manage_ops.hpp"
#include "ftp/session.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/ftp_peers.hpp"
#include "support/local_tools.hpp"
#include "support/private_temp_folder.hpp"
#include "support/pyftpd_server.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::FakeFtpServer;
using testing::FtpServer;
using testing::pyftpd;
using testing::pyftpd_tls;
using testing::read_text_file;
using testing::TrustPeerCa;
using testing::vsftpd;
using testing::vsftpd_log;
using testing::write_text_file;

// The generator and the seed fix the bytes, so a run can be repeated exactly, and two seeds give
// contents that tell one file from another. Each byte is the low eight bits of one draw, so zeros,
// line ends and bytes above 127 turn up too and a text conversion on the way would show.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The first word of a tool's output for a file, e.g. md5sum's digest.
std::string tool_digest(const std::string& tool, const fs::path& file) {
    // The shell sees the path in single quotes, so spaces in it do no harm, but the path itself
    // must not hold a single quote.
    std::string command = tool + " '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256] = {};
    // One line is enough, as the digest comes first on it. A tool that prints nothing leaves an
    // empty string, which the caller has to check for.
    std::string out = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    // With no space in the output, find gives npos and the whole of it is returned.
    return out.substr(0, out.find(' '));
}

// The commands a vsftpd protocol log shows that start with `verb` and name `about`, in order.
// Other tests share the server: `about` keeps to this test's own.
std::vector<std::string> logged_commands(const std::string& log, const std::string& verb, const std::string& about) {
    std::vector<std::string> lines;
    // The mark ends with the quote that opens the command, so what follows it is the command
    // itself.
    const std::string mark = "FTP command: Client \"127.0.0.1\", \"";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::size_t begin = at + mark.size();
        // The length stops one short of the line end to leave out the closing quote: for MKD /a
        // the line end lies 7 characters after begin, and 7 - 1 = 6 characters are kept.
        const std::string line = log.substr(begin, log.find('\n', begin) - begin - 1);
        // The space after the verb makes it match as a whole word. An empty verb lets every
        // command through, and then `about` alone selects, which drops commands that carry no path
        // of the test, such as a login.
        if ((verb.empty() || line.starts_with(verb + " ")) && line.find(about) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// The helpers turn replies into plain values. They record a failure with EXPECT and still return
// something, because ASSERT can only leave a function that returns void; a test therefore runs on
// after a failed helper.
struct FtpRemoteOps : testing::FtpPeerTest {
    // A copy's temporary files are looked for in a folder no test running beside this one uses.
    static void SetUpTestSuite() { testing::use_private_temp_folder(); }
    // Gives the string a reply carries as JSON. A failed reply is recorded with its error text and
    // gives an empty string, so the caller's own comparison still runs.
    std::string text_of(const CommandReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }
    // Logs in to the scripted server without TLS and gives the session id. Each call makes a new
    // login, so a test that drops a connection can start again from a fresh session.
    std::string connected_to(FakeFtpServer& fake) {
        return text_of(call(
            "ftp_connect",
            {{"host", "127.0.0.1"}, {"port", fake.port()}, {"username", "u"}, {"password", "p"}, {"secure", false}}));
    }
    // The mode as the listing command reports it, which checks the client's reading of the
    // server's listing as well as the change on disk. Compare disk_mode, which asks the file
    // system.
    std::uint32_t listed_mode(const std::string& id, const fs::path& folder, const std::string& name) {
        auto reply = list(id, folder.string());
        EXPECT_TRUE(reply.ok) << reply.error;
        const json::value listing = json::parse(reply.json);
        // A listing is a pair: element 0 is the folder's path and element 1 the array of its
        // entries.
        for (const auto& entry : listing.as_array()[1].as_array())
            if (entry.at("name").as_string() == name)
                return static_cast<std::uint32_t>(entry.at("permissions").to_number<std::uint64_t>()) & 07777;
        // Without this failure a name that is not there would look like an item with mode 0.
        ADD_FAILURE() << name << " not listed in " << folder;
        return 0;
    }
    // Uses lstat, so a link would give its own mode and not its target's. The struct starts
    // zeroed, so a path that cannot be read gives 0 and a comparison with a real mode fails.
    static std::uint32_t disk_mode(const fs::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
};

// ---- whole files ----------------------------------------------------------------------------

TEST_F(FtpRemoteOps, ReadsUpToTheMemoryLimitAndRefusesOneByteMore) {
    // 26,214,400 is 25 * 1024 * 1024. The limit is inclusive: a file of exactly this size is read,
    // and the next one is a single byte longer.
    write_text_file(pyftpd_root() / "at-limit", std::string(26'214'400, 'a'));
    write_text_file(pyftpd_root() / "over-limit", std::string(26'214'401, 'a'));
    const std::string id = connected(pyftpd, false);
    // This server names the test's folder by its tag below its own root, not by its path on disk.
    const std::string base = "/" + tag + "/";

    auto whole = call("sftp_read_file_text", {{"sessionId", id}, {"path", base + "at-limit"}});
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_EQ(json::parse(whole.json).as_string().size(), 26'214'400u);

    // The file at the limit is read as text and the one above it as binary, so both read commands
    // meet the limit.
    auto over = call("sftp_read_file_binary", {{"sessionId", id}, {"path", base + "over-limit"}});
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "File exceeds 25 MB in-memory limit");
    // the rest was drained: the control connection is still in step
    EXPECT_TRUE(list(id, base).ok);
    // A refusal by the server quotes the path and the reply code, which sets it apart from the
    // client's own refusal for size.
    auto missing = call("sftp_read_file_binary", {{"sessionId", id}, {"path", base + "missing"}});
    EXPECT_TRUE(
        missing.error.starts_with(fmt::format("Failed to retrieve file '{}missing': Invalid response: [550]", base)))
        << missing.error;
}

TEST_F(FtpRemoteOps, SavesReadsAndCreatesFilesOnEveryServer) {
    struct Case {
        const FtpServer* server;
        bool secure;
    } cases[] = {{&pyftpd, false}, {&pyftpd_tls, true}, {&vsftpd, true}};
    // Must be in place before the first TLS login and live until the last, so it stands outside
    // the loop.
    TrustPeerCa trust;
    // The folder has to exist before it is handed to the server's user; otherwise the uploads
    // below would have nowhere to go.
    fs::create_directories(vsftpd_root());
    give_to_vsftpd();
    fs::create_directories(pyftpd_root());
    for (const auto& c : cases) {
        const bool on_vsftpd = c.server == &vsftpd;
        const fs::path disk = on_vsftpd ? vsftpd_root() : pyftpd_root();
        // The same folder has two names: vsftpd is given the path on disk, pyftpdlib the tag below
        // its root. Checks on disk use `disk`, commands use `remote`.
        const std::string remote = on_vsftpd ? vsftpd_root().string() : "/" + tag;
        const std::string note = remote + "/note.txt";
        const std::string id = connected(*c.server, c.secure);
        SCOPED_TRACE(c.server->port_key);

        // Holds a two-byte UTF-8 letter, a CR LF and a bare LF. A transfer in text mode that
        // converts line ends, or a wrong decoding, would change it.
        const std::string text = "h\xC3\xA9llo\r\nworld\n";
        ASSERT_TRUE(call("sftp_write_file_text", {{"sessionId", id}, {"path", note}, {"content", text}}).ok);
        EXPECT_EQ(read_text_file(disk / "note.txt"), text);
        EXPECT_EQ(text_of(call("sftp_read_file_text", {{"sessionId", id}, {"path", note}})), text);
        auto bytes = call("sftp_read_file_binary", {{"sessionId", id}, {"path", note}});
        ASSERT_TRUE(bytes.ok) << bytes.error;
        // One element for each byte, not each character: this text has 13 characters but 14 bytes,
        // as the accented letter takes two.
        EXPECT_EQ(json::parse(bytes.json).as_array().size(), text.size());

        // without overwrite an existing file is refused and kept; with it, emptied
        auto refused = call("sftp_create_remote_file", {{"sessionId", id}, {"path", note}});
        EXPECT_EQ(refused.error, fmt::format("File '{}' already exists on remote server", note));
        EXPECT_EQ(read_text_file(disk / "note.txt"), text);
        // The length must drop to 0 on disk, so an overwrite that left the old content would be
        // seen.
        ASSERT_TRUE(call("sftp_create_remote_file", {{"sessionId", id}, {"path", note}, {"overwrite", true}}).ok);
        EXPECT_EQ(fs::file_size(disk / "note.txt"), 0u);
        EXPECT_EQ(text_of(call("sftp_read_file_text", {{"sessionId", id}, {"path", note}})), "");

        ASSERT_TRUE(call("sftp_create_remote_file", {{"sessionId", id}, {"path", remote + "/new.txt"}}).ok);
        EXPECT_EQ(fs::file_size(disk / "new.txt"), 0u);
        // Both pyftpdlib cases work in the same folder, so a file left here would make the next
        // case's create without overwrite fail as already existing.
        fs::remove(disk / "new.txt");
        fs::remove(disk / "note.txt");
    }
}

TEST_F(FtpRemoteOps, AFileCutShortIsNeverTakenAsWhole) {
    // Half of this, 100,000 bytes, arrives before the stream ends, so the client holds plausible
    // data and only the closing reply tells that it is short.
    const std::string content = random_bytes(200'000, 7);
    for (std::string closing : {"426 Connection closed; transfer aborted.", "451 Local error in processing."}) {
        SCOPED_TRACE(closing);
        // The hook has to call the server it is itself passed to. It reads this pointer only on a
        // RETR, and the pointer is set before the session is opened.
        FakeFtpServer* server = nullptr;
        FakeFtpServer fake(
            {.hook = [&](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
                // With nullopt the fake answers a command in its own way, so the login and the
                // setup of the data connection need no script.
                if (!line.starts_with("RETR ")) return std::nullopt;
                server->send_data(c, content.substr(0, content.size() / 2), closing);
                // The closing reply has gone out with the data, so nothing more is sent for this
                // command.
                return "";
            }});
        server = &fake;
        const std::string id = connected_to(fake);
        // The first three characters of the closing line are its code, so the errors are expected
        // to carry [426] and then [451].
        const std::string expected =
            fmt::format("Failed to read file 'f.bin': Invalid response: [{}]", closing.substr(0, 3));
        auto read = call("sftp_read_file_binary", {{"sessionId", id}, {"path", "f.bin"}});
        EXPECT_TRUE(read.error.starts_with(expected)) << read.error;
        // The checksum reads the file by the same kind of transfer. It must give this error and no
        // digest, since a digest of half a file looks just like a right one.
        auto digest =
            call("sftp_calculate_remote_checksum", {{"sessionId", id}, {"path", "f.bin"}, {"algorithm", "md5"}});
        EXPECT_TRUE(digest.error.starts_with(expected)) << digest.error;
    }
}

// A scripted server without SIZE: the parent's listing decides, and an unsure answer refuses.
TEST_F(FtpRemoteOps, CreatingWithoutSizeNeverEmptiesAnExistingFile) {
    std::atomic<bool> listing_works = true;  // read by the server's thread
    // The listing names taken.txt only, and the same name is in the file store, so the test can
    // tell both what the client concluded and whether the content was touched.
    FakeFtpServer fake({.list_data = "-rw-r--r-- 1 u g 5 Jan 01 2024 taken.txt\r\n",
                        .files = {{"/home/u/taken.txt", "keep!"}},
                        .hook = [&](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
                            if (line.starts_with("LIST") && !listing_works) return "550 cannot list\r\n";
                            return std::nullopt;
                        }});
    const std::string id = connected_to(fake);
    auto create = [&](const std::string& path) {
        return call("sftp_create_remote_file", {{"sessionId", id}, {"path", path}});
    };

    EXPECT_EQ(create("/home/u/taken.txt").error, "File '/home/u/taken.txt' already exists on remote server");
    EXPECT_EQ(fake.file("/home/u/taken.txt"), "keep!");
    // Looking at the file alone would not be enough: no STOR may have been sent at all, as STOR
    // empties the target when it opens it.
    EXPECT_EQ(fake.count("STOR"), 0);

    // The listing works and does not hold this name, which is taken as proof that the path is
    // free. The empty upload is the first STOR of the test.
    auto fresh = create("/home/u/free.txt");
    EXPECT_TRUE(fresh.ok) << fresh.error;
    EXPECT_EQ(fake.file("/home/u/free.txt"), "");

    // A listing that fails is not the same as one without the name. Taking it for "not there"
    // would send a STOR and wipe the file, so the command has to refuse.
    listing_works = false;
    auto unsure = create("/home/u/taken.txt");
    EXPECT_TRUE(
        unsure.error.starts_with("Failed to create file '/home/u/taken.txt': the server cannot tell whether it "
                                 "exists"))
        << unsure.error;
    // The one STOR is still that for free.txt.
    EXPECT_EQ(fake.count("STOR"), 1);
    EXPECT_EQ(fake.file("/home/u/taken.txt"), "keep!");
}

// ---- folders ----------------------------------------------------------------------------------

// A server that makes folders only below existing ones and refuses everything under /locked.
struct FolderServer {
    // Declared before the fake, so it is destroyed after it: the hook uses this set for as long as
    // the server runs.
    std::set<std::string> folders{"/", "/home", "/home/u", "/a"};
    // The hook keeps `this`, so an object of this type must stay where it was made and not be
    // copied or moved.
    FakeFtpServer fake{
        {.hook = [this](FakeFtpServer::Connection& c, const std::string& line) { return answer(c, line); }}};

    // For /a/b this gives /a. For /a the slash is at 0 and the result is the root, not an empty
    // string. The path must hold a slash.
    static std::string parent_of(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    // Keeps the set in step with the MKD commands it accepts and lets CWD succeed only for folders
    // in it, so a client can use CWD to ask whether a folder exists. Other commands go to the
    // fake's own handling.
    std::optional<std::string> answer(FakeFtpServer::Connection& c, const std::string& line) {
        const std::string arg = line.substr(line.find(' ') + 1);
        if (line.starts_with("MKD ")) {
            if (arg.starts_with("/locked")) return "550 Permission denied.\r\n";
            // A folder that exists and one whose parent does not get the same reply. The client
            // cannot tell the two apart by the text and has to find out by another command.
            if (folders.contains(arg) || !folders.contains(parent_of(arg)))
                return "550 Create directory operation failed.\r\n";
            folders.insert(arg);
            return "257 \"" + arg + "\" created\r\n";
        }
        if (line.starts_with("CWD ")) {
            // CWD may be relative and is resolved against the connection's own folder. MKD
            // arguments are looked up as they come, so they must be absolute.
            const std::string target = FakeFtpServer::absolute(c, arg);
            if (!folders.contains(target)) return "550 Failed to change directory.\r\n";
            c.cwd = target;
            return "250 ok\r\n";
        }
        return std::nullopt;
    }
};

TEST_F(FtpRemoteOps, AFolderIsMadeWithItsParentsAndARefusalIsReported) {
    FolderServer server;
    const std::string id = connected_to(server.fake);
    auto make = [&](const std::string& path) {
        return call("sftp_create_remote_dir", {{"sessionId", id}, {"path", path}});
    };

    // Trace: /a/b/c is refused for want of /a/b; then /a is refused because it exists, which the
    // check accepts; /a/b is made, and /a/b/c now succeeds.
    EXPECT_TRUE(make("/a/b/c").ok);
    auto mkd = server.fake.received();
    // Only the MKD lines are compared, as the checks between them send other commands.
    std::erase_if(mkd, [](const std::string& line) { return !line.starts_with("MKD "); });
    // The full path comes first, so a folder whose parent exists costs one command. The parents
    // are walked from the top only after that attempt was refused.
    EXPECT_EQ(mkd, (std::vector<std::string>{"MKD /a/b/c", "MKD /a", "MKD /a/b", "MKD /a/b/c"}));

    // The trailing backslash and space are cut off, leaving /a/b. The server refuses it with 550,
    // and the folder being there turns that into success.
    EXPECT_TRUE(make("/a/b\\ ").ok);  // there already: not a failure
    EXPECT_TRUE(make(" / ").ok);      // nothing to make
    EXPECT_EQ(make("/locked/x").error,
              "Failed to create remote directory '/locked/x': Invalid response: [550] Permission denied.");
    // the check went back where it was: a relative listing still lists the home folder
    auto listing = list(id, "");
    ASSERT_TRUE(listing.ok) << listing.error;
    // Had the existence check left the connection in /a/b, a listing of the empty path would name
    // that folder.
    EXPECT_EQ(json::parse(listing.json).as_array()[0].as_string(), "/home/u");
}

TEST_F(FtpRemoteOps, ABatchOfFoldersRunsShortestFirstOnAPooledConnection) {
    fs::create_directories(vsftpd_root());
    give_to_vsftpd();
    const std::string root = vsftpd_root().string();
    const std::string id = connected(vsftpd, false);
    // Holding the session itself gives the test a view of its connection pool, which no command
    // reports.
    auto session = state.get_ftp_session_blocking(id);

    // The log only grows, so cutting off the length read here leaves the lines written since.
    const std::string before = vsftpd_log();
    // The deepest folder comes first, one path ends in a slash and one is given twice, so the
    // order, the trimming and the removal of duplicates each show in the result.
    auto batch =
        call("sftp_batch_create_remote_dirs",
             {{"sessionId", id}, {"paths", json::array{root + "/a/b/c", root + "/a", root + "/a/b/", root + "/a"}}});
    ASSERT_TRUE(batch.ok) << batch.error;
    // Four paths give three commands. Going from short to long, each parent exists by the time its
    // child is made, so no MKD is sent twice, as would happen with /a/b/c first.
    EXPECT_EQ(logged_commands(vsftpd_log().substr(before.size()), "MKD", tag),
              (std::vector<std::string>{"MKD " + root + "/a", "MKD " + root + "/a/b", "MKD " + root + "/a/b/c"}));
    EXPECT_TRUE(fs::is_directory(vsftpd_root() / "a/b/c"));
    // The batch borrowed a connection and gave it back: it is idle and no longer counted as in
    // use. One that stayed counted would use up the pool over time.
    EXPECT_EQ(session->pool->idle_count(), 1u);
    EXPECT_EQ(session->pool->in_use(), 0u);

    // the idle connection went stale: it is replaced by a fresh login
    auto stale = session->pool->take_idle();
    ASSERT_TRUE(stale);
    // QUIT ends the login while the object goes back into the pool as if it were usable, which is
    // what a server that hangs up on an idle client leaves behind.
    stale->connection.quit();
    session->pool->give_back(std::move(*stale));
    ASSERT_TRUE(call("sftp_batch_create_remote_dirs", {{"sessionId", id}, {"paths", json::array{root + "/d"}}}).ok);
    EXPECT_TRUE(fs::is_directory(vsftpd_root() / "d"));
    // One again, not two: the dead connection was dropped and the new one took its place.
    EXPECT_EQ(session->pool->idle_count(), 1u);
    EXPECT_EQ(session->pool->in_use(), 0u);
    // Taken out to be probed. The count cannot tell a live connection from a dead one, but an
    // answered NOOP can.
    auto pooled = session->pool->take_idle();
    EXPECT_TRUE(pooled && pooled->connection->noop());
}

// ---- deletion --------------------------------------------------------------------------------

TEST_F(FtpRemoteOps, RemovesATreeWithoutFollowingItsLinks) {
    const fs::path tree = vsftpd_root() / "tree";
    const fs::path outside = vsftpd_root() / "outside";
    write_text_file(tree / "x/y/deep.txt", "1");
    write_text_file(tree / "x/mid.txt", "2");
    write_text_file(tree / "top.txt", "3");
    write_text_file(outside / "keep.txt", "keep");
    // A link inside the tree to a folder beside it. A removal that treats it as a folder would
    // empty `outside`.
    fs::create_directory_symlink(outside, tree / "x/link");
    fs::create_directories(vsftpd_root() / "empty");
    give_to_vsftpd();
    TrustPeerCa trust;
    const std::string id = connected(vsftpd, true);
    auto remove_dir = [&](const std::string& path) {
        return call("sftp_remove_remote_dir", {{"sessionId", id}, {"path", path}});
    };

    // The trailing slash must not get in the way of the removal.
    auto removed = remove_dir(tree.string() + "/");
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_FALSE(fs::exists(tree));
    // The tree is gone with its link, but what the link pointed to still has its content.
    EXPECT_EQ(read_text_file(outside / "keep.txt"), "keep");

    const std::string before = vsftpd_log();
    // Removal tries RMD at once and lists only when the server refuses, so an empty folder needs
    // no listing. The empty verb below takes in whatever command names this test's folder.
    ASSERT_TRUE(remove_dir((vsftpd_root() / "empty").string()).ok);
    // one RMD and nothing else
    EXPECT_EQ(logged_commands(vsftpd_log().substr(before.size()), "", tag),
              (std::vector<std::string>{"RMD " + (vsftpd_root() / "empty").string()}));

    auto file = call("sftp_remove_remote_file", {{"sessionId", id}, {"path", (outside / "keep.txt").string()}});
    EXPECT_TRUE(file.ok) << file.error;
    EXPECT_FALSE(fs::exists(outside / "keep.txt"));
    // The same file a second time: a file that is not there is an error that carries the server's
    // words, not a silent success.
    auto missing = call("sftp_remove_remote_file", {{"sessionId", id}, {"path", (outside / "keep.txt").string()}});
    EXPECT_EQ(missing.error, "Failed to delete file: Invalid response: [550] Delete operation failed.");
}

// A server that follows a link on CWD: what lies beyond is neither listed nor emptied.
TEST_F(FtpRemoteOps, RemovalNeverEmptiesAFolderTheServerReachedThroughALink) {
    // The same listing is sent for whatever folder is asked for: a folder d and a file f.txt.
    // Entering d as if it were a plain folder would therefore find another f.txt to delete.
    FakeFtpServer fake(
        {.mlsd = false,
         .list_data = "drwxr-xr-x 2 u g 4096 Jan 01 2024 d\r\n-rw-r--r-- 1 u g 5 Jan 01 2024 f.txt\r\n",
         .hook = [](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
             // RMD is always refused, so the removal has to look inside, and DELE always succeeds,
             // so nothing on the server's side would stop a wrong delete.
             if (line.starts_with("RMD ")) return "550 Directory not empty.\r\n";
             if (line.starts_with("DELE ")) return "250 Deleted.\r\n";
             if (line == "CWD /home/u/t/d") {
                 // The reply is an ordinary 250. Only the folder the connection now stands in,
                 // which differs from the one asked for, gives the link away.
                 c.cwd = "/srv/elsewhere";
                 return "250 ok\r\n";
             }
             return std::nullopt;
         }});
    const std::string id = connected_to(fake);
    auto removed = call("sftp_remove_remote_dir", {{"sessionId", id}, {"path", "/home/u/t"}});
    EXPECT_EQ(removed.error,
              "Failed to remove FTP directory '/home/u/t': Invalid response: [550] Directory not empty.");
    auto sent = fake.received();
    std::erase_if(sent,
                  [](const std::string& line) { return !line.starts_with("DELE ") && !line.starts_with("RMD "); });
    // The first RMD is refused, so /home/u/t is listed. d turns out to lie elsewhere and is left
    // alone, f.txt is deleted, and the last RMD gives the refusal that is reported.
    EXPECT_EQ(sent, (std::vector<std::string>{"RMD /home/u/t", "DELE /home/u/t/f.txt", "RMD /home/u/t"}));
    // The single listing is that of /home/u/t; a second one would mean the walk had gone on behind
    // the link.
    EXPECT_EQ(fake.count("LIST"), 1);
}

TEST_F(FtpRemoteOps, ACancelledRemovalStopsDeleting) {
    const fs::path many = vsftpd_root() / "many";
    fs::create_directories(many);
    // Enough files that the removal is still busy when the cancel arrives.
    for (int i = 0; i < 5000; ++i) std::ofstream(many / fmt::format("f{:04}", i)) << i;
    give_to_vsftpd();
    const std::string id = connected(vsftpd, false);
    const std::string deletion_id = "del-" + tag;
    // The error code form does not throw when the folder cannot be opened: the iterator is then at
    // its end and the count is 0, so the wait below ends even if the folder is gone.
    auto count = [&] {
        std::error_code ec;
        return std::distance(fs::directory_iterator(many, ec), fs::directory_iterator());
    };

    // Runs on another thread, since the call returns only when the removal has ended. The loop
    // below waits until at least 100 of the 5000 files are gone, so the cancel meets a removal
    // that has begun to delete.
    auto removal = std::async(std::launch::async, [&] {
        return call("sftp_remove_remote_dir",
                    {{"sessionId", id}, {"path", many.string()}, {"deletionId", deletion_id}});
    });
    while (count() > 4900) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The deletion id is passed as a transfer id: deletions are cancelled through the same command
    // as transfers.
    ASSERT_TRUE(call("sftp_cancel_transfer", {{"transferId", deletion_id}}).ok);
    EXPECT_EQ(removal.get().error, "Deletion cancelled by user");

    // The files that are left stay: nothing deletes behind the answer. The removal ran on the
    // session connection, whose server answers one command at a time: a listing answered there
    // comes after every DELE sent before it, and deletes that went on would show between two.
    EXPECT_TRUE(list(id, many.string()).ok);  // and the session connection serves the next command
    const auto left = count();
    EXPECT_TRUE(list(id, many.string()).ok);
    EXPECT_EQ(count(), left);
    // A count of 0 would mean that the removal had finished before the cancel, and then the two
    // equal counts would prove nothing.
    EXPECT_GT(left, 0);
}

// ---- permissions -----------------------------------------------------------------------------

TEST_F(FtpRemoteOps, PermissionsOnOneItemAndByScope) {
    const fs::path root = vsftpd_root() / "site";
    write_text_file(root / "index.html", "i");
    write_text_file(root / "css/main.css", "c");
    fs::create_symlink("index.html", root / "link");
    give_to_vsftpd();
    TrustPeerCa trust;
    const std::string id = connected(vsftpd, true);
    // Without a scope the argument is left out altogether, not sent as null or empty, so the first
    // call checks the default.
    auto chmod = [&](const fs::path& path, std::uint32_t mode, bool recursive, std::optional<std::string> scope) {
        json::object args{{"sessionId", id}, {"path", path.string()}, {"permissions", mode}, {"recursive", recursive}};
        if (scope) args["targetType"] = *scope;
        return call("sftp_set_permissions", std::move(args));
    };

    const std::string before = vsftpd_log();
    // 493 is decimal for 0755 (7 * 64 + 5 * 8 + 5). The argument is a plain number, and the
    // command sent to the server must carry its octal digits, 755.
    ASSERT_TRUE(chmod(root / "index.html", 493, false, std::nullopt).ok);
    EXPECT_EQ(logged_commands(vsftpd_log().substr(before.size()), "SITE", tag),
              (std::vector<std::string>{"SITE CHMOD 755 " + (root / "index.html").string()}));
    EXPECT_EQ(disk_mode(root / "index.html"), 0755u);

    // Folders must keep their mode here. 0600 has no execute bit, and a folder without it can no
    // longer be entered by its owner, which would block the rest of the tree.
    ASSERT_TRUE(chmod(root, 0600, true, "files").ok);
    EXPECT_EQ(listed_mode(id, root, "index.html"), 0600u);
    EXPECT_EQ(listed_mode(id, root / "css", "main.css"), 0600u);
    EXPECT_EQ(listed_mode(id, root, "css"), 0755u);

    // The scope "dirs" takes in the starting folder too, as the check of `root` on disk shows,
    // while files keep the 0600 set above.
    ASSERT_TRUE(chmod(root, 0711, true, "dirs").ok);
    EXPECT_EQ(listed_mode(id, root, "css"), 0711u);
    EXPECT_EQ(listed_mode(id, root, "index.html"), 0600u);
    EXPECT_EQ(disk_mode(root), 0711u);

    ASSERT_TRUE(chmod(root / "index.html", 0777, true, "dirs").ok);  // a file with scope "dirs": nothing to do
    EXPECT_EQ(disk_mode(root / "index.html"), 0600u);
}

TEST_F(FtpRemoteOps, AFailingTargetUnderAPathHoldingAConnectionWordDoesNotRestartTheChange) {
    // The folder's name contains "eof". An error text that quotes the path would look like a lost
    // connection to a search for such words, and the command would reconnect and start over.
    const fs::path root = vsftpd_root() / "geofence";
    write_text_file(root / "mine.txt", "m");
    give_to_vsftpd();
    write_text_file(root / "roots.txt", "r");  // not the server user's: its change is refused
    const std::string id = connected(vsftpd, false);

    const std::string before = vsftpd_log();
    // One refused target does not fail the whole change: the reply is ok, and the file the server
    // may change gets its new mode.
    auto changed = call("sftp_set_permissions",
                        {{"sessionId", id}, {"path", root.string()}, {"permissions", 0700}, {"recursive", true}});
    EXPECT_TRUE(changed.ok) << changed.error;
    EXPECT_EQ(disk_mode(root / "mine.txt"), 0700u);
    // The three are the folder and its two files, the refused one included. A second run would
    // make it six.
    EXPECT_EQ(logged_commands(vsftpd_log().substr(before.size()), "SITE", tag).size(), 3u);  // once each, no second run
}

TEST_F(FtpRemoteOps, AServerWithoutSiteChmodStopsAtTheFirstTarget) {
    FakeFtpServer fake({.list_data = "-rw-r--r-- 1 u g 5 Jan 01 2024 a.txt\r\n-rw-r--r-- 1 u g 5 Jan 01 2024 b.txt\r\n",
                        .hook = [](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
                            // Code 500 says the command itself is unknown, so it would fail for
                            // each further target alike, unlike a 550, which concerns one file.
                            if (line.starts_with("SITE ")) return "500 Unknown SITE command.\r\n";
                            return std::nullopt;
                        }});
    const std::string id = connected_to(fake);
    auto changed = call("sftp_set_permissions",
                        {{"sessionId", id}, {"path", "/home/u/w"}, {"permissions", 0644}, {"recursive", true}});
    EXPECT_EQ(changed.error,
              "Failed to change permissions on '/home/u/w': Invalid response: [500] Unknown SITE command.");
    // The folder and its two files are three possible targets, but after the first refusal nothing
    // more is sent.
    EXPECT_EQ(fake.count("SITE CHMOD"), 1);
    // An empty path is refused before a command goes out, so the count below does not move.
    auto empty =
        call("sftp_set_permissions", {{"sessionId", id}, {"path", ""}, {"permissions", 0644}, {"recursive", false}});
    EXPECT_EQ(empty.error, "Invalid path: empty remote path");
    EXPECT_EQ(fake.count("SITE CHMOD"), 1);
}

TEST_F(FtpRemoteOps, ARecursiveChangeOverATreeWithoutEndEndsAndACancelAllStopsIt) {
    // Every folder holds one more, as a server that shows a folder inside itself does.
    struct Case {
        const char* name;
        std::chrono::milliseconds list_delay;
        bool cancel;  // a cancel-all once the walk is under way
        std::string answer;
    };
    std::string deep = "/home/u/w";
    // Runs kMaxWalkDepth + 1 times, so the path is the first one past the bound. With a bound of 2
    // it would be /home/u/w/d/d/d.
    for (std::size_t level = 0; level <= kMaxWalkDepth; ++level) deep += "/d";
    // Without a cancel the listings come at once, to reach the bound quickly. In the other case
    // each takes 20 ms, which leaves time to cancel while the walk is still on its way down.
    const std::vector<Case> cases = {
        {"to the depth bound", std::chrono::milliseconds(0), false, walk_too_deep_text(deep)},
        {"cancelled", std::chrono::milliseconds(20), true, kPermissionChangeCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that it can be destroyed before the future below, which a local
        // object declared first could not be.
        auto fake = std::make_unique<FakeFtpServer>(FakeFtpServer::Options{
            .mlsd = false,
            .list_data = "drwxr-xr-x 2 u g 4096 Jan 01 2024 d\r\n-rw-r--r-- 1 u g 5 Jan 01 2024 f.txt\r\n",
            .hook = [&c](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
                if (line.starts_with("SITE CHMOD")) return std::string("200 ok\r\n");
                if (line == "LIST") std::this_thread::sleep_for(c.list_delay);
                return std::nullopt;
            }});
        const std::string id = connected_to(*fake);
        auto change = std::async(std::launch::async, [this, id] {
            return call("sftp_set_permissions",
                        {{"sessionId", id}, {"path", "/home/u/w"}, {"permissions", 0755}, {"recursive", true}});
        });
        if (c.cancel) {
            // Waits at most 30 seconds (3000 * 10 ms) for the fifth listing, so the cancel falls
            // into the middle of the walk and not before it.
            for (int i = 0; i < 3000 && fake->count("LIST") < 5; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(fake->count("LIST"), 5);
            ASSERT_TRUE(call("sftp_cancel_all_transfers", {}).ok);
        }
        if (change.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
            // A future from std::async waits in its destructor. Leaving the test with the walk
            // still running would hang there, so the server goes first and its lost connection
            // ends the walk.
            fake.reset();  // the walk goes on until its server is gone
            FAIL() << "the change did not end";
        }
        EXPECT_EQ(change.get().error, c.answer);
        // A cancel-all stays in force until it is reset; without this, later operations could be
        // stopped by it.
        ASSERT_TRUE(call("sftp_reset_cancel_transfers", {}).ok);
        if (c.cancel) {
            // Five or more folders had been listed and still no mode was changed: the targets are
            // gathered first and changed afterwards, so a cancel during the walk leaves the tree
            // untouched.
            EXPECT_EQ(fake->count("SITE CHMOD"), 0);
        }
    }
}

// ---- path queries ----------------------------------------------------------------------------

TEST_F(FtpRemoteOps, PathQueriesAnswerFromTheServerAndLeaveTheFolderAsItWas) {
    const fs::path root = vsftpd_root();
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "dirlink");
    // The target does not exist, so this link can be seen but not entered.
    fs::create_symlink(root / "nowhere", root / "broken");
    write_text_file(root / "empty.txt", "");
    give_to_vsftpd();
    const std::string id = connected(vsftpd, false);
    const std::string home = test::peer("FTP_VSFTPD_HOME");

    // An empty path, one of blanks and a dot each stand for the folder the login starts in.
    for (const char* path : {"", "  ", "."})
        EXPECT_EQ(text_of(call("sftp_canonicalize_remote", {{"sessionId", id}, {"path", path}})), home) << path;
    // An absolute path comes back as it was given; the dots are not worked out, which would have
    // made it /b.
    EXPECT_EQ(text_of(call("sftp_canonicalize_remote", {{"sessionId", id}, {"path", "/a/../b"}})), "/a/../b");

    ASSERT_TRUE(list(id, "").ok);  // the login folder
    // Gives the parsed reply, or a null value after a recorded failure, which then differs from
    // the object expected.
    auto resolve = [&](const fs::path& link) {
        auto reply = call("sftp_resolve_remote_symlink", {{"sessionId", id}, {"path", link.string()}});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json) : json::value();
    };
    // A link to a folder is resolved to its target's path.
    EXPECT_EQ(resolve(root / "dirlink"), (json::object{{"resolved_path", (root / "real").string()}, {"is_dir", true}}));
    // A link that leads nowhere is not an error: the answer is the link's own path, marked as no
    // folder.
    EXPECT_EQ(resolve(root / "broken"),
              (json::object{{"resolved_path", (root / "broken").string()}, {"is_dir", false}}));
    // The path is relative, so it is found only from the login folder. Had a probe stayed inside
    // `real`, this listing would fail.
    auto after = list(id, tag);  // relative: the probes went back to the login folder
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(json::parse(after.json).as_array()[0].as_string(), root.string());

    auto conflict = [&](const fs::path& path) {
        auto reply = call("sftp_check_conflict", {{"sessionId", id}, {"path", path.string()}, {"isRemote", true}});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json) : json::value();
    };
    // An empty file that exists and a file that does not give the same size and time, so callers
    // must go by `exists`. The time is 0 even for a file written a moment ago.
    EXPECT_EQ(conflict(root / "empty.txt"), (json::object{{"exists", true}, {"size", 0}, {"modified", 0}}));
    EXPECT_EQ(conflict(root / "missing.txt"), (json::object{{"exists", false}, {"size", 0}, {"modified", 0}}));
}

// ---- checksums, rename, copy -----------------------------------------------------------------

TEST_F(FtpRemoteOps, ChecksumsEqualTheToolsAndTheAlgorithmIsChosenByItsExactName) {
    const fs::path file = vsftpd_root() / "ten-mb.bin";
    // The bytes are written straight to disk, so the tools and the command read the same file by
    // separate ways.
    write_text_file(file, random_bytes(10'000'000, 11));
    give_to_vsftpd();
    TrustPeerCa trust;
    const std::string id = connected(vsftpd, true);
    const std::string md5 = tool_digest("md5sum", file);
    const std::string sha256 = tool_digest("sha256sum", file);
    // An MD5 digest is 32 hex digits. This stops the test if the tool gave nothing, before empty
    // strings are compared.
    ASSERT_EQ(md5.size(), 32u);
    struct Case {
        // "md5" in whatever letter case selects MD5. Other names, among them "md5sum" and the
        // empty string, give SHA-256, so the name is compared as a whole and not by its beginning.
        const char* algorithm;
        const std::string& digest;
    } cases[] = {{"md5", md5}, {"MD5", md5}, {"Md5", md5}, {"md5sum", sha256}, {"sha256", sha256}, {"", sha256}};
    for (const auto& c : cases)
        EXPECT_EQ(text_of(call("sftp_calculate_remote_checksum",
                               {{"sessionId", id}, {"path", file.string()}, {"algorithm", c.algorithm}})),
                  c.digest)
            << c.algorithm;
}

// A folder's size takes a command on the server, and FTP has none: the answer says so.
TEST_F(FtpRemoteOps, FolderSizeSaysWhyItCannotBeHad) {
    // A real login is used, so the refusal is about the kind of session and not about a connection
    // that failed.
    const std::string id = connected(vsftpd, false);
    auto reply = call("sftp_get_remote_dir_size", {{"sessionId", id}, {"path", vsftpd_root().string()}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Folder size needs a command: FTP servers do not run commands");
}

TEST_F(FtpRemoteOps, RenameAnswersTheServerAndCopiesGoThroughPrivateTemporaryFiles) {
    const fs::path root = vsftpd_root();
    // Equal in length but different in content, so a mix-up between the two copies shows in the
    // bytes even where the sizes agree.
    const std::string one = random_bytes(1'500'000, 1), two = random_bytes(1'500'000, 2);
    write_text_file(root / "one.bin", one);
    write_text_file(root / "two.bin", two);
    fs::create_directories(root / "copies");
    give_to_vsftpd();
    const std::string id = connected(vsftpd, false);

    // The server refuses at RNFR, the first half of a rename, so the new name is never sent.
    auto renamed =
        call("sftp_rename_remote",
             {{"sessionId", id}, {"oldPath", (root / "missing").string()}, {"newPath", (root / "x").string()}});
    EXPECT_TRUE(renamed.error.starts_with("Failed to rename item: Invalid response: [550] RNFR command failed."))
        << renamed.error;
    ASSERT_TRUE(
        call("sftp_rename_remote",
             {{"sessionId", id}, {"oldPath", (root / "two.bin").string()}, {"newPath", (root / "2.bin").string()}})
            .ok);
    EXPECT_EQ(read_text_file(root / "2.bin"), two);

    auto copy = [&](const std::string& name, const fs::path& into) {
        return call("sftp_copy_remote_paths",
                    {{"sessionId", id}, {"paths", json::array{(root / name).string()}}, {"targetDir", into.string()}});
    };
    // Source and target are the same file. Opening the target for writing would empty the source,
    // so the content is checked as well as the reply.
    auto onto_itself = copy("one.bin", root);
    EXPECT_TRUE(onto_itself.ok) << onto_itself.error;
    EXPECT_EQ(read_text_file(root / "one.bin"), one);

    // Two copies at once in one session. If they shared a temporary file or a data stream, one
    // would upload the other's bytes.
    auto first = std::async(std::launch::async, [&] { return copy("one.bin", root / "copies"); });
    auto second = std::async(std::launch::async, [&] { return copy("2.bin", root / "copies"); });
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
    EXPECT_EQ(read_text_file(root / "copies/one.bin"), one);
    EXPECT_EQ(read_text_file(root / "copies/2.bin"), two);

    auto missing = copy("missing.bin", root / "copies");
    EXPECT_TRUE(missing.error.starts_with("Failed to retrieve file")) << missing.error;
    // By now copies have succeeded, run side by side and failed, and none of them may leave its
    // temporary file behind.
    for (const auto& entry : fs::directory_iterator(testing::use_private_temp_folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quillora-ftp-copy-")) << entry.path();
}

// A move into a folder: each item, a folder with what it holds as a file, goes over in turn; the
// first refusal ends the move, the items before it stay moved and those after it stay where they are.
TEST_F(FtpRemoteOps, AMoveCarriesEachItemIntoTheFolderUntilTheServerRefusesOne) {
    const fs::path root = vsftpd_root();
    write_text_file(root / "one.txt", "one");
    write_text_file(root / "tree/inner.txt", "inner");
    write_text_file(root / "three.txt", "three");
    fs::create_directories(root / "into");
    give_to_vsftpd();
    const std::string id = connected(vsftpd, false);
    auto move = [&](const std::vector<std::string>& names) {
        json::array paths;
        // The order of the names is kept, and the test with a missing item in the middle depends
        // on it.
        for (const auto& name : names) paths.emplace_back((root / name).string());
        return call("sftp_move_remote_paths",
                    {{"sessionId", id}, {"paths", std::move(paths)}, {"targetDir", (root / "into").string()}});
    };

    // A folder is moved by a rename like a file; what it holds comes along without being
    // transferred.
    auto moved = move({"tree"});
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(read_text_file(root / "into/tree/inner.txt"), "inner");
    EXPECT_FALSE(fs::exists(root / "tree"));

    // one.txt has gone over when missing.txt is refused. The reply is the error alone, so a caller
    // that needs to know how far the move got has to list the folders again.
    auto stopped = move({"one.txt", "missing.txt", "three.txt"});
    EXPECT_TRUE(stopped.error.starts_with("Failed to rename item: Invalid response: [550] RNFR command failed."))
        << stopped.error;
    EXPECT_EQ(read_text_file(root / "into/one.txt"), "one");
    EXPECT_FALSE(fs::exists(root / "one.txt"));
    EXPECT_EQ(read_text_file(root / "three.txt"), "three");
    EXPECT_FALSE(fs::exists(root / "into/three.txt"));
}

// FTP has no copy command: a folder, or a link to one, as the source of a copy or a duplicate is
// refused before a RETR or STOR reaches the server, which is left as it was; files still copy.
TEST_F(FtpRemoteOps, FolderCopiesAndDuplicatesAreRefusedBeforeAnythingMoves) {
    // A server of this test's own: its command log holds no one else's lines, so they need no
    // filter by tag.
    testing::PyftpdServer own;
    // Holds what differs between the two servers. The login is a function because it has to wait
    // until the files below are in place and owned by the right user.
    struct Server {
        const char* name;
        fs::path disk;       // the test's folder on disk
        std::string remote;  // the same folder as the server names it
        std::function<std::string()> session;
        std::function<std::vector<std::string>()> transfers;  // RETR and STOR lines naming the folder
    } servers[] = {
        {"vsftpd", vsftpd_root(), vsftpd_root().string(), [&] { return connected(vsftpd, false); },
         [&] {
             auto lines = logged_commands(vsftpd_log(), "RETR", tag);
             for (auto& stored : logged_commands(vsftpd_log(), "STOR", tag)) lines.push_back(stored);
             return lines;
         }},
        {"pyftpdlib", own.root(), "",
         [&] {
             return text_of(call("ftp_connect", {{"host", "127.0.0.1"},
                                                 {"port", own.port()},
                                                 {"username", testing::PyftpdServer::user()},
                                                 {"password", testing::PyftpdServer::password()},
                                                 {"secure", false}}));
         },
         [&] {
             auto lines = own.commands_starting("RETR");
             for (auto& stored : own.commands_starting("STOR")) lines.push_back(stored);
             return lines;
         }},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.name);
        write_text_file(server.disk / "tree/inner.txt", "inside");
        fs::create_directories(server.disk / "copies");
        // The target is relative, so the link holds wherever the server places its root.
        fs::create_symlink("tree", server.disk / "link");
        // Only vsftpd works as a user of its own that has to own the files.
        if (server.disk == vsftpd_root()) give_to_vsftpd();
        const std::string id = server.session();
        const std::string tree = server.remote + "/tree", link = server.remote + "/link";

        // A null newName asks for the default name. The expected error names the path as it was
        // given, so for the link it is the link's path and not the folder behind it.
        struct Case {
            const char* what;
            const char* command;
            json::object args;
            std::string source;
        } cases[] = {
            {"copy",
             "sftp_copy_remote_paths",
             {{"paths", json::array{tree}}, {"targetDir", server.remote + "/copies"}},
             tree},
            {"copy of a link",
             "sftp_copy_remote_paths",
             {{"paths", json::array{link}}, {"targetDir", server.remote + "/copies"}},
             link},
            {"duplicate", "sftp_duplicate_remote_path", {{"path", tree}, {"newName", nullptr}}, tree},
            {"duplicate by name", "sftp_duplicate_remote_path", {{"path", tree}, {"newName", "again"}}, tree},
        };
        // Not const, as the session id is known only now and is added to the arguments.
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            c.args["sessionId"] = id;
            auto refused = call(c.command, c.args);
            EXPECT_FALSE(refused.ok);
            EXPECT_EQ(refused.error, fmt::format("Folders cannot be copied on FTP servers: '{}'", c.source));
        }
        // Has to come before the file is duplicated below, which does transfer. The files were
        // made directly on disk, so even without a starting point in the log there is nothing
        // older to find.
        EXPECT_EQ(server.transfers(), std::vector<std::string>{});
        EXPECT_EQ(testing::names_in(server.disk), (std::vector<std::string>{"copies", "link", "tree"}));
        EXPECT_EQ(testing::names_in(server.disk / "copies"), std::vector<std::string>{});
        // The listing of names above would not notice a change inside the folder, so its content
        // is compared too.
        EXPECT_EQ(test::tree_of(server.disk / "tree"), (std::map<std::string, std::string>{{"inner.txt", "inside"}}));
        for (const auto& entry : fs::directory_iterator(testing::use_private_temp_folder()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("quillora-ftp-copy-")) << entry.path();

        // the session stands where it stood: a file named relative to it still copies
        auto file = call("sftp_duplicate_remote_path",
                         {{"sessionId", id}, {"path", tree + "/inner.txt"}, {"newName", nullptr}});
        EXPECT_TRUE(file.ok) << file.error;
        // The default name puts " - Copy" before the extension, so the file keeps its type.
        EXPECT_EQ(read_text_file(server.disk / "tree/inner - Copy.txt"), "inside");
        (void)call("ssh_disconnect", {{"sessionId", id}});
    }
}

// ---- lost connections -------------------------------------------------------------------------

TEST_F(FtpRemoteOps, EachReconnectingCommandRecoversOnceFromADroppedConnection) {
    // One server serves all the cases, so its count of connections runs on and each case measures
    // from its own start.
    FakeFtpServer fake({.files = {{"/home/u/f.txt", "content"}},
                        .hook = [](FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
                            if (line.starts_with("SITE CHMOD")) return "200 SITE CHMOD command ok.\r\n";
                            if (line.starts_with("MKD ")) return "257 created\r\n";
                            return std::nullopt;
                        }});
    // Each command here is expected to notice the lost connection, log in once more and run again
    // from the start.
    struct Case {
        const char* command;
        json::object args;
    } cases[] = {
        {"sftp_read_file_text", {{"path", "/home/u/f.txt"}}},
        {"sftp_write_file_text", {{"path", "/home/u/w.txt"}, {"content", "written"}}},
        {"sftp_set_permissions", {{"path", "/home/u/f.txt"}, {"permissions", 0644}, {"recursive", false}}},
        {"sftp_list_remote", {{"path", ""}}},
        {"sftp_copy_remote_paths", {{"paths", json::array{"/home/u/f.txt"}}, {"targetDir", "/home/u/copy"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string id = connected_to(fake);
        // Connections are numbered from 1, so the count right after the login is also the number
        // of the connection just made.
        const int before = fake.connections();
        fake.drop(before);  // the server hung up the idle session connection
        c.args["sessionId"] = id;
        auto reply = call(c.command, c.args);
        EXPECT_TRUE(reply.ok) << reply.error;
        // Exactly one new login: none would mean the drop had no effect, and more would mean
        // repeated attempts.
        EXPECT_EQ(fake.connections(), before + 1);
    }
    // An ok reply alone does not show that the second attempt sent everything, so the content of
    // the upload and of the copy is checked.
    EXPECT_EQ(fake.file("/home/u/w.txt"), "written");
    EXPECT_EQ(fake.file("/home/u/copy/f.txt"), "content");

    // A checksum is not tried again, but the next command finds a fresh connection.
    const std::string id = connected_to(fake);
    // Drops the connection of the session just opened, the newest on the server.
    fake.drop(fake.connections());
    EXPECT_FALSE(
        call("sftp_calculate_remote_checksum", {{"sessionId", id}, {"path", "/home/u/f.txt"}, {"algorithm", "md5"}})
            .ok);
    // The expected value is the MD5 digest of the seven bytes "content". It shows that the
    // reconnected session starts a clean transfer, with nothing left over from the failed one.
    EXPECT_EQ(text_of(call("sftp_calculate_remote_checksum",
                           {{"sessionId", id}, {"path", "/home/u/f.txt"}, {"algorithm", "md5"}})),
              "9a0364b9e99bb480dd25e1f0284c8555");
}

}  // namespace
}  // namespace quillora
