// The FTP side of the remote pane and the transfers against ProFTPD (explicit TLS with its
// default options: every data connection must resume the control connection's session) and
// pure-ftpd (plain and TLS; its LIST hides dot-files, its MLSD does not), with vsftpd (LIST only)
// beside them where names are read from LIST lines.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/dispatcher.hpp"
#include "ftp/connection.hpp"
#include "ftp/streams.hpp"
#include "support/fake_editors.hpp"
#include "support/ftp_peers.hpp"
#include "support/local_tools.hpp"
#include "support/window_transfers.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_text_file;
using testing::TrustPeerCa;
using testing::write_text_file;

struct Peer {
    const char* name;
    testing::FtpServer server;
    bool secure;
};
// The peers' FTP user logs in on each; its home is the vsftpd user's.
const Peer proftpd_tls{"ProFTPD TLS", {"PROFTPD_TLS_PORT", "FTP_VSFTPD_USER", "FTP_VSFTPD_PASS"}, true};
const Peer pureftpd{"pure-ftpd", {"PUREFTPD_PORT", "FTP_VSFTPD_USER", "FTP_VSFTPD_PASS"}, false};
const Peer pureftpd_tls{"pure-ftpd TLS", {"PUREFTPD_TLS_PORT", "FTP_VSFTPD_USER", "FTP_VSFTPD_PASS"}, true};
const Peer vsftpd_tls{"vsftpd TLS", testing::vsftpd, true};
const Peer* const kNewPeers[] = {&proftpd_tls, &pureftpd, &pureftpd_tls};

// Names that trip a listing up: blanks in front, a dot-file, UTF-8, quotes, a leading dash.
const std::vector<std::string> kAwkwardFiles{"  lead", ".hidden", "ünïcødé.txt", "quo'te\"d", "-dash"};

struct FtpServerKinds : testing::FtpPeerTest {
    TrustPeerCa trust;
    test::WindowTransfers moves{
        [this](std::string_view command, json::object args) { return call(std::string(command), std::move(args)); }};

    std::string session(const Peer& p) { return connected(p.server, p.secure); }
    fs::path local() {
        fs::path folder = fs::temp_directory_path() / (tag + "-local");
        fs::create_directories(folder);
        return folder;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(local(), ec);
        FtpPeerTest::TearDown();
    }
    CommandReply transfer(const char* command, const std::string& id, const fs::path& remote,
                          const fs::path& local_path) {
        json::object args = moves.file_args(id, remote, local_path);
        if (std::string_view(command) != "sftp_upload") args.erase("fileSize");
        return call(command, std::move(args));
    }
    std::set<std::string> names(const std::string& id, const fs::path& folder) {
        auto reply = list(id, folder.string());
        EXPECT_TRUE(reply.ok) << reply.error;
        std::set<std::string> out;
        if (!reply.ok) return out;
        const json::value reply_value = json::parse(reply.json);
        for (const auto& e : reply_value.as_array().at(1).as_array()) out.emplace(e.at("name").as_string());
        return out;
    }
    static std::uint32_t disk_mode(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

// Under TLS 1.3 ProFTPD takes each session ticket once and hands out a new one only on a data
// connection it writes on, so uploads use tickets up; whatever came before, the next data
// connection still resumes a session, on every TLS version and with every TLS peer.
TEST_F(FtpServerKinds, EveryDataConnectionAfterAnUploadResumesTheControlSession) {
    const std::string content = pattern_bytes(300'000);
    const std::string_view steps = "UUUULDUDLLUUDDUL";  // upload, listing, download
    fs::create_directories(vsftpd_root());
    give_to_vsftpd();
    for (const Peer* p : {&proftpd_tls, &vsftpd_tls, &pureftpd_tls}) {
        for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            SCOPED_TRACE(fmt::format("{} {:x}", p->name, version));
            const char* version_name = version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3";
            auto opened = ftp_open_connection(p->server.params(true), {.max_tls_version = version});
            ASSERT_TRUE(opened) << opened.error().text;
            EXPECT_EQ(opened->connection->control_socket().tls_version(), version_name);
            const std::string remote = fmt::format("{}/up-{:x}.bin", vsftpd_root().string(), version);
            for (std::size_t i = 0; i < steps.size(); ++i) {
                SCOPED_TRACE(fmt::format("step {} ({})", i, steps[i]));
                if (steps[i] == 'U') {
                    bool sent = false;
                    auto stored = ftp_store(opened->connection, remote, [&]() -> FtpResult<std::string_view> {
                        if (std::exchange(sent, true)) return std::string_view();
                        return std::string_view(content);
                    });
                    ASSERT_TRUE(stored) << stored.error().error.text;
                } else if (steps[i] == 'L') {
                    auto lines = opened->connection->list(vsftpd_root().string());
                    ASSERT_TRUE(lines) << lines.error().text;
                    const std::string name = fs::path(remote).filename().string();
                    EXPECT_TRUE(std::ranges::any_of(*lines, [&](const std::string& l) { return l.ends_with(name); }));
                } else {
                    std::string back;
                    auto fetched = ftp_retrieve(opened->connection, remote, [&](std::string_view piece) -> FtpStatus {
                        back.append(piece);
                        return {};
                    });
                    ASSERT_TRUE(fetched) << fetched.error().error.text;
                    EXPECT_EQ(back, content);
                }
            }
            EXPECT_EQ(opened->connection->control_socket().tls_version(), version_name);
            // the connection still stands in the folder it was in, whichever login it is now
            auto where = opened->connection->pwd();
            ASSERT_TRUE(where) << where.error().text;
            EXPECT_EQ(*where, opened->pwd);
            opened->connection.quit();
        }
    }
}

TEST_F(FtpServerKinds, FilesGoUpAndComeBackWhole) {
    const std::string content = pattern_bytes(3 * 1024 * 1024 + 17);
    write_text_file(local() / "up.bin", content);
    fs::create_directories(vsftpd_root());
    give_to_vsftpd();
    for (const Peer* p : kNewPeers) {
        SCOPED_TRACE(p->name);
        const std::string id = session(*p);
        const fs::path remote = vsftpd_root() / fmt::format("{}.bin", moves.next_transfer);
        for (int round = 0; round < 2; ++round) {  // the second upload follows a data connection
            auto up = transfer("sftp_upload", id, remote, local() / "up.bin");
            ASSERT_TRUE(up.ok) << up.error;
            EXPECT_EQ(read_text_file(remote), content);
            fs::remove(local() / "down.bin");
            auto down = transfer("sftp_download", id, remote, local() / "down.bin");
            ASSERT_TRUE(down.ok) << down.error;
            EXPECT_EQ(read_text_file(local() / "down.bin"), content);
        }
    }
}

// As a folder goes up from the window: 100 files at once through the session's pool, each on a
// connection that may have carried several uploads before, to the servers that insist on resumption.
TEST_F(FtpServerKinds, AHundredUploadsAtOnceAreEachAccepted) {
    constexpr int kFiles = 100;
    fs::create_directories(vsftpd_root());
    give_to_vsftpd();
    for (const Peer* p : {&proftpd_tls, &vsftpd_tls}) {
        SCOPED_TRACE(p->name);
        const std::string id = session(*p);
        const fs::path remote = vsftpd_root() / fmt::format("many-{}", moves.next_transfer++);
        json::array files;
        for (int i = 0; i < kFiles; ++i) {
            const fs::path from = local() / fmt::format("many-{}.bin", i);
            write_text_file(from, pattern_bytes(1000 + i));
            files.push_back(moves.file_args(id, remote / from.filename(), from));
        }
        moves.expect_all_ended_well(moves.gate_run("many", "sftp_upload", std::move(files), kFiles), kFiles);
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(read_text_file(remote / fmt::format("many-{}.bin", i)), pattern_bytes(1000 + i)) << i;
    }
}

// A tree of 500 small files goes up as the window sends a folder, comes back the same way, and
// matches the original file for file.
TEST_F(FtpServerKinds, AFolderTreeOfFiveHundredFilesGoesUpAndComesBackEqual) {
    const fs::path tree = local() / "tree";
    for (int d = 0; d < 10; ++d)
        for (int f = 0; f < 50; ++f)
            write_text_file(tree / fmt::format("d{}/{}/f{}.txt", d, f % 5, f), pattern_bytes(37 * f + d));
    fs::create_directories(tree / "empty");
    fs::create_directories(vsftpd_root());
    give_to_vsftpd();
    for (const Peer* p : kNewPeers) {
        SCOPED_TRACE(p->name);
        const std::string id = session(*p);
        const fs::path remote = vsftpd_root() / fmt::format("tree-{}", moves.next_transfer++);
        fs::create_directories(remote);
        give_to_vsftpd();

        moves.upload_tree(id, tree, remote, 500);
        EXPECT_EQ(test::tree_of(remote / "tree"), test::tree_of(tree));
        const fs::path back = local() / fmt::format("back-{}", moves.next_transfer);
        moves.download_tree(id, remote / "tree", back, 500);
        EXPECT_EQ(test::tree_of(back / "tree"), test::tree_of(tree));
    }
}

TEST_F(FtpServerKinds, ListingsNameEveryEntryAsItIs) {
    const fs::path folder = vsftpd_root() / "names";
    for (const auto& name : kAwkwardFiles) write_text_file(folder / name, name);
    fs::create_directories(folder / "sub");
    fs::create_symlink("ünïcødé.txt", folder / "link");
    give_to_vsftpd();
    std::set<std::string> every(kAwkwardFiles.begin(), kAwkwardFiles.end());
    every.insert({"sub", "link"});
    for (const Peer* p : kNewPeers) {
        SCOPED_TRACE(p->name);
        EXPECT_EQ(names(session(*p), folder), every);
    }
    // vsftpd lists from LIST lines alone, without dot-files: the blanks in front stay
    std::set<std::string> listed = every;
    listed.erase(".hidden");
    EXPECT_EQ(names(session(vsftpd_tls), folder), listed);

    // a search walks the same listings
    const std::string id = session(pureftpd);
    auto found = call("sftp_search_remote", {{"query", json::object{{"session_id", id},
                                                                    {"base_path", folder.string()},
                                                                    {"query", "HIDDEN"},
                                                                    {"search_type", "name"},
                                                                    {"case_sensitive", false}}}});
    ASSERT_TRUE(found.ok) << found.error;
    std::vector<std::string> hits;
    const json::value found_value = json::parse(found.json);
    for (const auto& m : found_value.as_array()) hits.emplace_back(m.at("path").as_string());
    EXPECT_EQ(hits, (std::vector<std::string>{(folder / ".hidden").string()}));

    // every action on a name with blanks in front reaches that name
    auto removed = call("sftp_remove_remote_file", {{"sessionId", id}, {"path", (folder / "  lead").string()}});
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_FALSE(fs::exists(folder / "  lead"));
    const std::string other = session(vsftpd_tls);
    auto reply = list(other, folder.string());
    ASSERT_TRUE(reply.ok) << reply.error;
    const json::value reply_value = json::parse(reply.json);
    for (const auto& e : reply_value.as_array().at(1).as_array())
        EXPECT_NE(e.at("path").as_string(), (folder / "lead").string());
}

TEST_F(FtpServerKinds, RecursiveRemovalAndPermissionsReachDotFiles) {
    for (const Peer* p : kNewPeers) {
        SCOPED_TRACE(p->name);
        const fs::path root = vsftpd_root() / "tree";
        const std::vector<fs::path> files{root / ".top", root / "  lead", root / "sub/.inner", root / ".dotdir/deep/.x",
                                          root / "sub/plain.txt"};
        for (const auto& f : files) write_text_file(f, "x");
        fs::create_directories(root / ".emptydot");
        give_to_vsftpd();
        // a session that has listed nothing yet
        const std::string id = session(*p);
        auto changed = call("sftp_set_permissions", {{"sessionId", id},
                                                     {"path", root.string()},
                                                     {"permissions", 0600},
                                                     {"recursive", true},
                                                     {"targetType", "files"}});
        ASSERT_TRUE(changed.ok) << changed.error;
        for (const auto& f : files) EXPECT_EQ(disk_mode(f), 0600u) << f;
        EXPECT_EQ(disk_mode(root / ".dotdir"), 0755u);

        auto removed = call("sftp_remove_remote_dir", {{"sessionId", id}, {"path", root.string()}});
        ASSERT_TRUE(removed.ok) << removed.error;
        EXPECT_FALSE(fs::exists(root));
    }
}

TEST_F(FtpServerKinds, APermissionChangeThatCouldNotReadAFolderIsNoSuccess) {
    const fs::path root = vsftpd_root() / "locked-tree";
    write_text_file(root / "open/a.txt", "a");
    write_text_file(root / "shut/b.txt", "b");
    give_to_vsftpd();
    fs::permissions(root / "shut", fs::perms::none);
    for (const Peer* p : {&pureftpd, &vsftpd_tls}) {
        SCOPED_TRACE(p->name);
        const std::string id = session(*p);
        auto changed = call("sftp_set_permissions", {{"sessionId", id},
                                                     {"path", root.string()},
                                                     {"permissions", 0640},
                                                     {"recursive", true},
                                                     {"targetType", "files"}});
        ASSERT_FALSE(changed.ok);
        EXPECT_TRUE(changed.error.starts_with("Failed to change permissions on '" + (root / "shut").string() + "': "))
            << changed.error;
        EXPECT_EQ(disk_mode(root / "open/a.txt"), 0640u);  // what could be reached was changed
        fs::permissions(root / "open/a.txt", fs::perms(0644));
    }
    fs::permissions(root / "shut", fs::perms(0755));
}

// Open in the editor, save there: the saved file reaches the server whole.
TEST_F(FtpServerKinds, AnExternalEditUploadsTheSavedFileWhole) {
    test::FakeEditors editors("quillora-kinds-ftp-edit");
    fs::create_directories(vsftpd_root());
    for (const Peer* p : kNewPeers) {
        SCOPED_TRACE(p->name);
        const fs::path remote = vsftpd_root() / fmt::format("edit-{}.bin", editors.opened);
        // shorter than what it replaces: a copy written over the old one without cutting it shows
        const std::string before = pattern_bytes(700'001), after = "saved " + pattern_bytes(200'000);
        write_text_file(remote, before);
        give_to_vsftpd();
        const std::string id = session(*p);
        ASSERT_FALSE(id.empty());
        const json::value record = editors.open_and_save(moves.call, app, id, remote.string(), before, after);
        ASSERT_FALSE(record.is_null());
        EXPECT_EQ(read_text_file(remote), after);
        EXPECT_TRUE(call("sftp_stop_external_edit", {{"editId", record.at("id")}}).ok);
    }
}

// A name search walks the listings, dot-files included; a content search has nothing to run on
// an FTP server and finds nothing.
TEST_F(FtpServerKinds, ANameSearchWalksTheListings) {
    const fs::path base = vsftpd_root() / "search";
    for (const char* name :
         {"etc/app.conf", "etc/deep/DB.Conf", "etc/.dot.conf", "etc/vendor/skip.conf", "  lead conf", "etc/notes.txt"})
        write_text_file(base / name, "it's here\n");
    give_to_vsftpd();
    for (const Peer* p : kNewPeers) {
        SCOPED_TRACE(p->name);
        const std::string id = session(*p);
        ASSERT_FALSE(id.empty());
        auto query = [&](const char* text, const char* type) {
            return call("sftp_search_remote", {{"query", json::object{{"session_id", id},
                                                                      {"base_path", base.string()},
                                                                      {"query", text},
                                                                      {"search_type", type},
                                                                      {"case_sensitive", false}}}});
        };
        auto names = query("CONF", "name");
        ASSERT_TRUE(names.ok) << names.error;
        std::set<std::string> hits;
        const json::value names_value = json::parse(names.json);
        for (const auto& m : names_value.as_array())
            hits.emplace(fmt::format("{} {} {}", m.at("path").as_string(), m.at("is_dir").as_bool() ? "folder" : "file",
                                     m.at("size").to_number<std::uint64_t>()));
        EXPECT_EQ(hits,
                  (std::set<std::string>{
                      (base / "etc/app.conf").string() + " file 10", (base / "etc/deep/DB.Conf").string() + " file 10",
                      (base / "etc/.dot.conf").string() + " file 10", (base / "  lead conf").string() + " file 10"}));
        auto content = query("here", "content");
        ASSERT_TRUE(content.ok) << content.error;
        EXPECT_EQ(content.json, "[]");
    }
}

}  // namespace
}  // namespace quillora
