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

#include "support/ftp_fake_server.hpp"
#include "support/ftp_peers.hpp"
#include "support/ssh_fixture.hpp"
#include "support/whole_file_writers.hpp"
#include "watch/dir_watcher_store.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using quillora::testing::FakeFtpServer;

// The scripted server's files, each with the owner and mode its listing shows.
struct FakeDisk {
    struct File {
        std::string content;
        std::string owner = "quillora";
        std::uint32_t mode = 0644;
    };
    std::mutex mutex;
    std::map<std::string, File> files;  // absolute path
    std::string new_owner = "quillora";  // the owner of files the server creates
    std::optional<std::size_t> cut_stores_after;  // STOR fails (426) once this many bytes came
    std::optional<std::size_t> cut_rewrites_after;  // the same for a STOR onto a file that exists
    bool no_room_for_new_files = false;  // a STOR that would create a file is refused (452)
    int hang_up_stores = 0;  // this many STORs hang up the connection half way

    static std::string parent(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    std::string listing(const std::string& folder) {
        std::lock_guard guard(mutex);
        std::string lines;
        for (const auto& [path, file] : files) {
            if (parent(path) != folder) continue;
            std::string mode = "-";
            for (int bit = 8; bit >= 0; --bit) mode += (file.mode >> bit) & 1 ? "rwx"[(8 - bit) % 3] : '-';
            lines += mode + "    1 " + file.owner + " " + file.owner + " " + std::to_string(file.content.size()) +
                     " Jan 01 00:00 " + name(path) + "\r\n";
        }
        return lines;
    }
    std::vector<std::string> siblings() {
        std::lock_guard guard(mutex);
        std::vector<std::string> left;
        for (const auto& [path, file] : files)
            if (path.find(".quillora-") != std::string::npos) left.push_back(path);
        return left;
    }
    std::optional<File> file(const std::string& path) {
        std::lock_guard guard(mutex);
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

FakeFtpServer::Options disk_server(FakeDisk& disk) {
    FakeFtpServer::Options options;
    options.mlsd = false;
    options.hook = [&disk, renaming = std::make_shared<std::string>()](
                       FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
        const std::string verb = line.substr(0, line.find(' '));
        const std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
        const std::string path = FakeFtpServer::absolute(c, arg);
        if (verb == "LIST") return std::nullopt;  // answered below, with the data
        if (verb == "SIZE") {
            auto file = disk.file(path);
            return file ? "213 " + std::to_string(file->content.size()) + "\r\n" : "550 no such file\r\n";
        }
        std::lock_guard guard(disk.mutex);
        if (verb == "DELE") return disk.files.erase(path) ? "250 deleted\r\n" : "550 no such file\r\n";
        if (verb == "RNFR") {
            *renaming = path;
            return disk.files.contains(path) ? "350 go on\r\n" : "550 no such file\r\n";
        }
        if (verb == "RNTO") {
            auto node = disk.files.extract(*renaming);
            if (node.empty()) return "503 RNFR first\r\n";
            node.key() = path;
            disk.files.erase(path);
            disk.files.insert(std::move(node));
            return "250 renamed\r\n";
        }
        if (verb == "SITE") {
            // SITE CHMOD 640 /path
            const std::string rest = arg.substr(6);
            const std::string target = FakeFtpServer::absolute(c, rest.substr(rest.find(' ') + 1));
            auto it = disk.files.find(target);
            if (it == disk.files.end()) return "550 no such file\r\n";
            it->second.mode = static_cast<std::uint32_t>(std::stoul(rest.substr(0, rest.find(' ')), nullptr, 8));
            return "200 mode changed\r\n";
        }
        if (verb == "MKD") return "550 exists\r\n";
        return std::nullopt;
    };
    return options;
}

// The scripted server with the hook's data commands, which need the server itself.
class DiskServer {
public:
    explicit DiskServer(FakeDisk& disk) : disk_(disk), server_(options()) {}
    std::uint16_t port() const { return server_.port(); }
    const FakeFtpServer& server() const { return server_; }

private:
    FakeFtpServer::Options options() {
        auto options = disk_server(disk_);
        auto commands = options.hook;
        options.hook = [this, commands](FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
            const std::string verb = line.substr(0, line.find(' '));
            const std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
            if (verb == "LIST") {
                server_.send_data(c, disk_.listing(arg.empty() ? c.cwd : FakeFtpServer::absolute(c, arg)));
                return "";
            }
            if (verb == "RETR") {
                auto file = disk_.file(FakeFtpServer::absolute(c, arg));
                if (!file) return "550 no such file\r\n";
                server_.send_data(c, file->content);
                return "";
            }
            if (verb == "STOR") return store(c, FakeFtpServer::absolute(c, arg));
            return commands(c, line);
        };
        return options;
    }

    std::optional<std::string> store(FakeFtpServer::Connection& c, const std::string& path) {
        bool hang_up = false;
        std::optional<std::size_t> cut;
        {
            std::lock_guard guard(disk_.mutex);
            if (disk_.no_room_for_new_files && !disk_.files.contains(path)) return "452 Insufficient storage space\r\n";
            hang_up = disk_.hang_up_stores > 0 && disk_.hang_up_stores--;
            cut = hang_up ? std::optional<std::size_t>(100) : disk_.cut_stores_after;
            if (!cut && disk_.files.contains(path)) cut = disk_.cut_rewrites_after;
        }
        auto content = server_.receive_data(c, cut.value_or(std::string::npos));
        if (!content) return "425 no data connection\r\n";
        {
            // What came is kept, as a real server keeps a file cut short.
            std::lock_guard guard(disk_.mutex);
            auto [it, created] = disk_.files.try_emplace(path);
            if (created) it->second.owner = disk_.new_owner;
            it->second.content = *content;
        }
        if (hang_up) return FakeFtpServer::kClose;
        return cut ? "426 Connection closed; transfer aborted\r\n" : "226 stored\r\n";
    }

    FakeDisk& disk_;
    FakeFtpServer server_;
};

class FtpWholeFileReplace : public ::testing::Test {
protected:
    FtpWholeFileReplace() : writers_(state_, app_, scratch_folder()) {}
    void TearDown() override { stop_dir_watchers(state_, std::nullopt); }

    std::string connect(std::uint16_t port, const std::string& user = "u", const std::string& pass = "p") {
        auto reply = invoke(state_, app_, "ftp_connect",
                            json::serialize(json::object{{"host", "127.0.0.1"}, {"port", port}, {"username", user},
                                                         {"password", pass}, {"secure", false}}));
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
