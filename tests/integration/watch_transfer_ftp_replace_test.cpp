// Whole files written to an FTP server by the editor's save, an external edit and a directory
// watcher: a STOR that fails part way leaves the old file whole, a STOR cut with the connection is
// tried once more with the same sibling, a success keeps the file's mode and leaves nothing beside
// it, and a file the server would give to another owner is written in place. A scripted server
// keeps its files in memory and lists them with owners; the peers' servers show the real thing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "support/ftp_disk_server.hpp"
#include "support/ftp_peers.hpp"
#include "support/ssh_fixture.hpp"
#include "support/whole_file_writers.hpp"
#include "watch/dir_watcher_store.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;

class FtpWholeFileReplace : public ::testing::Test {
protected:
    FtpWholeFileReplace() : writers_(state_, app_, scratch_folder()) {}
    void TearDown() override { stop_dir_watchers(state_, std::nullopt); }

    std::string connect(std::uint16_t port, const std::string& user = "u", const std::string& pass = "p") {
        auto reply = invoke(
            state_, app_, "ftp_connect",
            json::serialize(json::object{
                {"host", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", pass}, {"secure", false}}));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }

    AppState state_;
    quillora::testing::RecordingApp app_;
    WholeFileWriters writers_;
};

TEST_F(FtpWholeFileReplace, AStoreThatFailsPartWayLeavesTheOldFileWhole) {
    FakeDisk disk;
    disk.cut_stores_after = 1000;
    DiskServer server(disk);
    const std::string id = connect(server.port());
    const std::string large(64 * 1024, 'n');
    struct Case {
        const char* name;
        bool no_room_for_new_files;  // the sibling is refused; emptying the file would free room
    } cases[] = {{"a store cut part way", false}, {"no room for a new file", true}};
    int n = 0;
    for (const auto& c : cases) {
        disk.no_room_for_new_files = c.no_room_for_new_files;
        for (Writer writer : kAllWriters) {
            SCOPED_TRACE(std::string(c.name) + ", " + writer_name(writer));
            const std::string path = "/home/u/f-" + std::to_string(++n) + ".txt";
            disk.files[path] = {"the old content"};
            const std::string error = writers_.write(writer, id, path, large);
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(disk.file(path)->content, "the old content");
            EXPECT_EQ(disk.siblings(), std::vector<std::string>{});
        }
    }
    disk.no_room_for_new_files = false;

    // A file the server would give another owner goes in place (the sibling is stored whole,
    // the file itself is cut), and its failure says so.
    disk.cut_stores_after.reset();
    disk.cut_rewrites_after = 1000;
    disk.files["/home/u/theirs.txt"] = {"the old content", "alice"};
    const std::string error = writers_.write(Writer::EditorSave, id, "/home/u/theirs.txt", large);
    EXPECT_NE(error.find("save file '/home/u/theirs.txt': "), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("(the file was being rewritten in place and may now be incomplete)")) << error;
    EXPECT_EQ(disk.siblings(), std::vector<std::string>{});
}

TEST_F(FtpWholeFileReplace, TheSiblingTakesTheModeAndAnotherOwnersFileIsWrittenInPlace) {
    FakeDisk disk;
    DiskServer server(disk);
    const std::string id = connect(server.port());
    struct Case {
        const char* owner;
        bool replaced;
    } cases[] = {{"quillora", true}, {"alice", false}};
    int n = 0;
    for (Writer writer : kAllWriters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writer_name(writer)) + ", owner " + c.owner);
            const std::string path = "/home/u/f-" + std::to_string(++n) + ".txt";
            disk.files[path] = {"old", c.owner, 0640};
            const int renames_before = server.server().count("RNTO ");
            EXPECT_EQ(writers_.write(writer, id, path, "new content"), "");
            auto after = disk.file(path);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->content, "new content");
            EXPECT_EQ(after->owner, c.owner);
            EXPECT_EQ(after->mode, 0640u);
            EXPECT_EQ(server.server().count("RNTO ") > renames_before, c.replaced);
            EXPECT_EQ(disk.siblings(), std::vector<std::string>{});
        }
    }
}

TEST_F(FtpWholeFileReplace, AStoreCutWithTheConnectionIsTriedOnceMoreWithTheSameSibling) {
    FakeDisk disk;
    DiskServer server(disk);
    const std::string id = connect(server.port());
    int n = 0;
    for (Writer writer : kAllWriters) {
        SCOPED_TRACE(writer_name(writer));
        const std::string path = "/home/u/f-" + std::to_string(++n) + ".txt";
        disk.files[path] = {"the old content"};
        disk.hang_up_stores = 1;
        EXPECT_EQ(writers_.write(writer, id, path, std::string(64 * 1024, 'n')), "");
        EXPECT_EQ(disk.file(path)->content, std::string(64 * 1024, 'n'));
        EXPECT_EQ(disk.siblings(), std::vector<std::string>{});
    }
}

// The peers' servers: the mode of the file is kept (vsftpd creates files with its own umask),
// and nothing is left beside it.
TEST_F(FtpWholeFileReplace, ThePeersKeepTheModeAndNothingIsLeftBeside) {
    struct Peer {
        const quillora::testing::FtpServer& server;
        const char* root_key;
        bool serves_its_root;  // pyftpdlib shows its root as "/"; vsftpd shows the whole disk
    } peers[] = {{quillora::testing::vsftpd, "FTP_VSFTPD_HOME", false},
                 {quillora::testing::pyftpd, "FTP_PYFTPD_ROOT", true}};
    for (const auto& p : peers) {
        SCOPED_TRACE(p.root_key);
        const std::string tag = "replace-" + std::to_string(::getpid());
        const fs::path folder = fs::path(peer(p.root_key)) / tag;
        const std::string remote_folder = p.serves_its_root ? "/" + tag : folder.string();
        fs::create_directories(folder);
        struct stat home {};
        ASSERT_EQ(::stat(peer(p.root_key).c_str(), &home), 0);
        auto connected = invoke(state_, app_, "ftp_connect", json::serialize(p.server.connect_args(false)));
        ASSERT_TRUE(connected.ok) << connected.error;
        const std::string id(json::parse(connected.json).as_string());
        int n = 0;
        for (Writer writer : kAllWriters) {
            SCOPED_TRACE(writer_name(writer));
            const std::string name = "f-" + std::to_string(++n) + ".txt";
            write_text(folder / name, "old");
            ASSERT_EQ(::chown(folder.c_str(), home.st_uid, home.st_gid), 0);
            ASSERT_EQ(::chown((folder / name).c_str(), home.st_uid, home.st_gid), 0);
            ASSERT_EQ(::chmod((folder / name).c_str(), 0604), 0);
            EXPECT_EQ(writers_.write(writer, id, remote_folder + "/" + name, "new content"), "");
            EXPECT_EQ(read_text(folder / name), "new content");
            struct stat after {};
            ASSERT_EQ(::stat((folder / name).c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, 0604u);
            EXPECT_EQ(siblings_left(folder), std::vector<std::string>{});
        }
        (void)invoke(state_, app_, "ftp_disconnect", json::serialize(json::object{{"sessionId", id}}));
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace quillora::test
