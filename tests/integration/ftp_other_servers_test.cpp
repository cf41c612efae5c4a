// FTP against servers that are neither of the usual two (tests/tools/hostile_ftpd.py plays them):
// DOS-style listings without MLSD or FEAT, replies over several lines, passive mode of one kind
// only, SIZE only in binary mode, REST and MDTM refused, names in Latin-1, data connections closed
// before the 150. What such a server allows works through the commands a user reaches; the rest
// fails clearly, and nothing is cut short or taken for done when it was not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/dispatcher.hpp"
#include "support/ftp_peers.hpp"
#include "support/peers_env.hpp"
#include "support/pyftpd_server.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::kHostileFtpd;
using testing::names_in;
using testing::pattern_bytes;
using testing::PyftpdServer;
using testing::read_text_file;
using testing::RecordingApp;
using testing::write_text_file;

// Runs the app's FTP commands through invoke(), JSON in and JSON out, against a scripted server
// started anew for each test or table row. One AppState lives as long as the fixture, so the
// session id from connect() stays usable in the later calls of the same test. Entries from
// listings and download plans become Listed values, which gives one way to compare them and one
// readable failure text. The server's root is a folder on this machine, so tests prepare and check
// the remote side on disk while the commands go over FTP.
struct Listed {
    std::string name;
    bool is_dir = false;
    // listed() sets this to 0 for folders, so an expected value can be written {"docs", true, 0}
    // whatever size the server reports.
    std::uint64_t size = 0;
    // Compares all three fields. Vectors of Listed must also agree in order, so the tests pin the
    // sorting of a listing too.
    bool operator==(const Listed&) const = default;
};

// GoogleTest prints values with this when a comparison fails: a folder shows as "docs/ 0", a file
// of 18 bytes as "notes.txt 18".
std::ostream& operator<<(std::ostream& out, const Listed& e) {
    return out << e.name << (e.is_dir ? "/" : "") << " " << e.size;
}

// GoogleTest builds a new fixture for every test, so sessions and the transfer counter start
// afresh. Helpers that return a value use EXPECT, because ASSERT leaves the function with a bare
// return and compiles in void functions alone.
struct FtpOtherServers : ::testing::Test {
    AppState state;
    RecordingApp app;
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process run in turn, and TearDown clears the folder between them.
    fs::path local = fs::temp_directory_path() / ("ftp-other-" + std::to_string(::getpid()));
    // Incremented before use, so the ids run t1, t2 and so on, and no two transfers of one test
    // share an id.
    int next_transfer = 0;

    void SetUp() override { fs::create_directories(local); }
    void TearDown() override {
        // With an error_code, remove_all reports a problem instead of throwing, so a leftover file
        // does not fail a test that has passed.
        std::error_code ec;
        fs::remove_all(local, ec);
    }

    CommandReply call(const char* command, json::object args) {
        return invoke(state, app, command, json::serialize(args));
    }
    std::string connect(const PyftpdServer& s) {
        auto reply = call("ftp_connect", {{"host", "127.0.0.1"},
                                          {"port", s.port()},
                                          {"username", PyftpdServer::user()},
                                          {"password", PyftpdServer::password()},
                                          {"secure", false}});
        EXPECT_TRUE(reply.ok) << reply.error;
        // The reply is a JSON string, so it is parsed to take off the quotes. A failed connect
        // gives an empty id, with the failure already recorded by the EXPECT above.
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }
    // The sftp_ commands take the id that ftp_connect returned as it is.
    CommandReply list(const std::string& session, const std::string& path) {
        return call("sftp_list_remote", {{"sessionId", session}, {"path", path}});
    }
    // A successful reply holds the folder's path at index 0 and its entries at index 1. A failed
    // reply gives an empty vector, just as an empty folder does, so a test that expects no entries
    // must check reply.ok first.
    std::vector<Listed> listed(const CommandReply& reply) {
        std::vector<Listed> out;
        if (!reply.ok) return out;
        const json::value listing = json::parse(reply.json);
        for (const auto& e : listing.as_array().at(1).as_array()) {
            const bool is_dir = e.at("is_dir").as_bool();
            // a folder's size is whatever the server says
            out.push_back(
                {std::string(e.at("name").as_string()), is_dir, is_dir ? 0 : e.at("size").to_number<std::uint64_t>()});
        }
        return out;
    }
    // A size or conflict action that is not given is left out of the arguments altogether, so a
    // test can also run a transfer whose size the caller does not state. The reply comes back
    // unchecked, since some tests expect a failure.
    CommandReply transfer(const char* command, const std::string& session, const std::string& remote,
                          const fs::path& local_path, std::optional<std::uint64_t> size = std::nullopt,
                          const char* conflict = nullptr) {
        json::object args{{"sessionId", session},
                          {"transferId", fmt::format("t{}", ++next_transfer)},
                          {"remotePath", remote},
                          {"localPath", local_path.string()}};
        if (size) args["fileSize"] = *size;
        if (conflict) args["conflictAction"] = conflict;
        return call(command, args);
    }
    bool exists_remote(const std::string& session, const std::string& path) {
        auto reply = call("sftp_check_conflict", {{"sessionId", session}, {"path", path}, {"isRemote", true}});
        EXPECT_TRUE(reply.ok) << reply.error;
        // A failed check reads as false but is also recorded above, so an EXPECT_FALSE around this
        // helper cannot hide an error.
        return reply.ok && json::parse(reply.json).at("exists").as_bool();
    }
};

// Each row takes files through a whole cycle on its own server: docs/up.bin is uploaded over a
// partial copy, renamed to moved.bin, planned for download and then removed. The steps build on
// each other, so a new one must leave /docs as the later ones expect it.
TEST_F(FtpOtherServers, BrowseDownloadUploadRenameAndDeleteWork) {
    struct Case {
        const char* server;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"DOS listing, no FEAT, MLSD or MLST", {"--list-style", "dos", "--no-feat"}},
        {"DOS listing with a 24-hour clock", {"--list-style", "dos24", "--no-feat"}},
        {"replies over several lines", {"--list-style", "unix", "--multiline"}},
        {"EPSV refused", {"--list-style", "unix", "--epsv-reply", "refuse"}},
        {"PASV refused, EPSV offered", {"--list-style", "unix", "--pasv-reply", "refuse"}},
        {"SIZE only in binary mode", {"--list-style", "unix", "--size-needs-binary"}},
        {"REST and MDTM refused", {"--list-style", "unix", "--refuse", "REST", "--refuse", "MDTM"}},
    };
    const std::string big = pattern_bytes(1'234'567);
    const std::string text = "line one\nline two\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        PyftpdServer s(c.options, false, kHostileFtpd);
        fs::create_directories(s.root() / "docs");
        // The space in the name matters: listing lines separate their columns with spaces, so a
        // parser that split the whole line would return just part of the name.
        write_text_file(s.root() / "report 1.bin", big);
        write_text_file(s.root() / "notes.txt", text);
        const fs::path here = local / "case";
        // Emptied for every row, so a file downloaded from an earlier server cannot satisfy the
        // comparisons for this one.
        fs::remove_all(here);
        fs::create_directories(here);
        const std::string id = connect(s);

        const auto top = list(id, "/");
        ASSERT_TRUE(top.ok) << top.error;
        EXPECT_EQ(listed(top),
                  (std::vector<Listed>{
                      {"docs", true, 0}, {"notes.txt", false, text.size()}, {"report 1.bin", false, big.size()}}));

        // the size as listed, and as SIZE tells it after a text-mode transfer on the same server; a
        // resume over a partial copy starts afresh and never appends
        write_text_file(here / "report 1.bin", big.substr(0, 1000));
        // The local copy holds the first 1,000 bytes. Appending the whole file to it would give
        // 1,235,567 bytes instead of 1,234,567, which the comparison below would catch.
        auto down = transfer("sftp_download", id, "/report 1.bin", here / "report 1.bin", big.size(), "resume");
        ASSERT_TRUE(down.ok) << down.error;
        EXPECT_EQ(read_text_file(here / "report 1.bin"), big);
        down = transfer("sftp_download", id, "/notes.txt", here / "notes.txt");
        ASSERT_TRUE(down.ok) << down.error;
        // Equal bytes also mean that the line ends were left alone: turning each "\n" into "\r\n"
        // would make 20 bytes out of these 18.
        EXPECT_EQ(read_text_file(here / "notes.txt"), text);
        down = transfer("sftp_download", id, "/report 1.bin", here / "again.bin");
        ASSERT_TRUE(down.ok) << down.error;
        EXPECT_EQ(read_text_file(here / "again.bin"), big);
        EXPECT_TRUE(exists_remote(id, "/notes.txt"));
        EXPECT_FALSE(exists_remote(id, "/docs/absent.bin"));

        write_text_file(here / "up.bin", big);
        write_text_file(s.root() / "docs" / "up.bin", big.substr(0, 1000));
        // The mirror of the resumed download: the server holds the first 1,000 bytes, and the
        // finished file must equal the local one exactly.
        auto up = transfer("sftp_upload", id, "/docs/up.bin", here / "up.bin", std::nullopt, "resume");
        ASSERT_TRUE(up.ok) << up.error;
        EXPECT_EQ(read_text_file(s.root() / "docs" / "up.bin"), big);
        EXPECT_TRUE(exists_remote(id, "/docs/up.bin"));

        auto renamed = call("sftp_rename_remote",
                            {{"sessionId", id}, {"oldPath", "/docs/up.bin"}, {"newPath", "/docs/moved.bin"}});
        ASSERT_TRUE(renamed.ok) << renamed.error;
        // The single entry shows both that the old name is gone and that the upload left no
        // temporary file beside its result.
        EXPECT_EQ(listed(list(id, "/docs")), (std::vector<Listed>{{"moved.bin", false, big.size()}}));

        // a folder download plans each file with its size
        auto crawled = call("sftp_crawl_remote_paths", {{"sessionId", id},
                                                        {"paths", json::array{"/docs", "/notes.txt"}},
                                                        {"targetLocalDir", (here / "dl").string()}});
        ASSERT_TRUE(crawled.ok) << crawled.error;
        // Listed is reused here with the full remote path as its name.
        std::vector<Listed> planned;
        const json::value plan = json::parse(crawled.json);
        for (const auto& f : plan.at("files").as_array())
            planned.push_back(
                {std::string(f.at("remote_path").as_string()), false, f.at("size").to_number<std::uint64_t>()});
        // The order of the plan is not part of the check, so it is sorted by path before the
        // comparison.
        std::sort(planned.begin(), planned.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
        EXPECT_EQ(planned,
                  (std::vector<Listed>{{"/docs/moved.bin", false, big.size()}, {"/notes.txt", false, text.size()}}));

        auto removed = call("sftp_remove_remote_file", {{"sessionId", id}, {"path", "/docs/moved.bin"}});
        ASSERT_TRUE(removed.ok) << removed.error;
        EXPECT_FALSE(fs::exists(s.root() / "docs" / "moved.bin"));
        const auto docs = list(id, "/docs");
        // Asserted before the emptiness below, because listed() would return an empty vector for a
        // failed listing as well.
        ASSERT_TRUE(docs.ok) << docs.error;
        EXPECT_TRUE(listed(docs).empty());
    }
}

// A data connection that closes without a byte looks like an empty folder or an empty file, so the
// reply on the control connection has to decide. Each command must report a failure, not an empty
// success.
TEST_F(FtpOtherServers, DataConnectionsClosedBeforeThe150FailClearly) {
    PyftpdServer s({"--list-style", "unix", "--data-close-early"}, false, kHostileFtpd);
    const std::string content = pattern_bytes(100'000);
    write_text_file(s.root() / "f.bin", content);
    write_text_file(local / "up.bin", content);
    const std::string id = connect(s);

    auto listing = list(id, "/");
    EXPECT_FALSE(listing.ok);
    EXPECT_NE(listing.error.find("[426]"), std::string::npos) << listing.error;
    // Runs once without a size and once with 100,000. Without a size there is no expected byte
    // count to fall short of, so the server's reply has to reveal the failure.
    for (std::optional<std::uint64_t> size : {std::optional<std::uint64_t>(), std::optional(content.size())}) {
        auto down = transfer("sftp_download", id, "/f.bin", local / "f.bin", size);
        EXPECT_FALSE(down.ok);
        EXPECT_NE(down.error.find("[426]"), std::string::npos) << down.error;
        // Neither f.bin nor a partial file under another name may stay behind; up.bin is the
        // source of the upload below.
        EXPECT_EQ(names_in(local), std::vector<std::string>{"up.bin"});
    }
    auto up = transfer("sftp_upload", id, "/up.bin", local / "up.bin");
    EXPECT_FALSE(up.ok);
    EXPECT_FALSE(up.error.empty());
    // the session still works for what needs no data connection
    EXPECT_TRUE(exists_remote(id, "/f.bin"));
}

// On disk and in the commands "é" is the two UTF-8 bytes C3 A9, while this server sends and reads
// the single byte E9. Names must be converted both ways: out of listings, and into the paths of
// download, upload and rename.
TEST_F(FtpOtherServers, NamesInLatin1AreListedReadablyAndReachable) {
    PyftpdServer s({"--list-style", "unix", "--encoding", "latin-1"}, false, kHostileFtpd);
    const std::string content = pattern_bytes(50'000);
    fs::create_directories(s.root() / "Caf\u00e9");
    write_text_file(s.root() / "Caf\u00e9" / "r\u00e9sum\u00e9.bin", content);
    const std::string id = connect(s);

    EXPECT_EQ(listed(list(id, "/")), (std::vector<Listed>{{"Caf\u00e9", true, 0}}));
    const auto inside = list(id, "/Caf\u00e9");
    ASSERT_TRUE(inside.ok) << inside.error;
    // The folder's own path comes back in readable form too, so it can be compared with the path
    // that was asked for.
    EXPECT_EQ(json::parse(inside.json).as_array().at(0).as_string(), "/Caf\u00e9");
    EXPECT_EQ(listed(inside), (std::vector<Listed>{{"r\u00e9sum\u00e9.bin", false, content.size()}}));

    auto down = transfer("sftp_download", id, "/Caf\u00e9/r\u00e9sum\u00e9.bin", local / "r.bin");
    ASSERT_TRUE(down.ok) << down.error;
    EXPECT_EQ(read_text_file(local / "r.bin"), content);
    auto up = transfer("sftp_upload", id, "/Caf\u00e9/na\u00efve.bin", local / "r.bin");
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(read_text_file(s.root() / "Caf\u00e9" / "na\u00efve.bin"), content);
    auto renamed = call(
        "sftp_rename_remote",
        {{"sessionId", id}, {"oldPath", "/Caf\u00e9/na\u00efve.bin"}, {"newPath", "/Caf\u00e9/\u00e0 la carte.bin"}});
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_TRUE(fs::exists(s.root() / "Caf\u00e9" / "\u00e0 la carte.bin"));
    // a name Latin-1 cannot write is refused before anything is sent, never mangled
    auto beyond = transfer("sftp_upload", id, "/Caf\u00e9/\u20ac.bin", local / "r.bin");
    // Latin-1 ends at U+00FF and the euro sign is U+20AC, so no byte stands for it.
    EXPECT_FALSE(beyond.ok);
    EXPECT_NE(beyond.error.find("the server's names are Latin-1, which cannot write this name"), std::string::npos)
        << beyond.error;
    // Read from disk, this shows that the refused upload created no file under a replacement name,
    // and that the rename left one copy.
    EXPECT_EQ(names_in(s.root() / "Caf\u00e9"),
              (std::vector<std::string>{"r\u00e9sum\u00e9.bin", "\u00e0 la carte.bin"}));
}

// "OPTS UTF8 ON" holds for one connection: the transfer's own connection asks it too, or the
// server reads the path it is sent in Latin-1.
TEST_F(FtpOtherServers, EveryConnectionAsksForUtf8) {
    PyftpdServer s({"--list-style", "unix", "--utf8-by-opts"}, false, kHostileFtpd);
    const std::string content = pattern_bytes(20'000);
    fs::create_directories(s.root() / "Caf\u00e9");
    write_text_file(s.root() / "Caf\u00e9" / "r\u00e9sum\u00e9.bin", content);
    const std::string id = connect(s);
    EXPECT_EQ(listed(list(id, "/")), (std::vector<Listed>{{"Caf\u00e9", true, 0}}));
    // The path has "é" in both the folder and the file name. Read as Latin-1, C3 A9 would become
    // two characters, "CafÃ©", and the server would not find the folder.
    auto down = transfer("sftp_download", id, "/Caf\u00e9/r\u00e9sum\u00e9.bin", local / "r.bin");
    ASSERT_TRUE(down.ok) << down.error;
    EXPECT_EQ(read_text_file(local / "r.bin"), content);
}

// Falling back to Latin-1 at the first undecodable name would turn "café.txt" into "cafÃ©.txt", so
// a bad byte may affect just the name that holds it.
TEST_F(FtpOtherServers, AServerNamingTheUtf8FeatureStaysUtf8WhateverOneNameHolds) {
    // it refuses OPTS UTF8 but names UTF8 in FEAT, as some that always speak UTF-8 do; one name
    // it sends is no UTF-8
    const fs::path listing = local / "listing";
    // The byte FF cannot occur in valid UTF-8. A \x escape takes in all hex digits that follow,
    // and here the dot ends it. Each line states 6 bytes, the length of "coffee".
    write_text_file(listing,
                    "-rw-r--r-- 1 u g 6 Jan 01 2024 caf\u00e9.txt\r\n-rw-r--r-- 1 u g 6 Jan 01 2024 old\xff.txt\r\n");
    PyftpdServer s({"--refuse", "OPTS", "--listing", listing.string()}, false, kHostileFtpd);
    // The listing text is fixed, so the file to be downloaded has to be put on disk separately.
    write_text_file(s.root() / "caf\u00e9.txt", "coffee");
    const std::string id = connect(s);
    // The second round shows that the bad name in the first listing changed nothing for the
    // session. U+FFFD takes the place of the byte FF.
    for (int round = 0; round < 2; ++round) {
        const auto top = list(id, "/");
        ASSERT_TRUE(top.ok) << top.error;
        EXPECT_EQ(listed(top), (std::vector<Listed>{{"caf\u00e9.txt", false, 6}, {"old\ufffd.txt", false, 6}}));
    }
    // After both listings the path must still go out as UTF-8, or the server would not find the
    // file.
    auto down = transfer("sftp_download", id, "/caf\u00e9.txt", local / "c.txt");
    ASSERT_TRUE(down.ok) << down.error;
    EXPECT_EQ(read_text_file(local / "c.txt"), "coffee");
}

}  // namespace
}  // namespace quillora
