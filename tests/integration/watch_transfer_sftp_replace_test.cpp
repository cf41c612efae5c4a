// Whole files written to an SSH server by the editor's save, an external edit and a directory
// watcher: a write that fails part way (a full disk, a cut connection) leaves the old file whole;
// one that succeeds keeps the file's mode and links and leaves nothing beside it; where a sibling
// cannot stand in for the file, the write goes into the file itself.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/other_sftp_server.hpp"
#include "support/ssh_fixture.hpp"
#include "support/tcp_relay.hpp"
#include "support/whole_file_writers.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class SftpWholeFileReplace : public RemoteFixture {
protected:
    void SetUp() override {
        writers_.emplace(state_, app_, scratch_folder());
        RemoteFixture::SetUp();
    }
    void TearDown() override {
        writers_.reset();
        RemoteFixture::TearDown();
    }

    // A file of the test's folder on the server, owned by the SSH user with this mode.
    fs::path put(const std::string& relative, const std::string& content, mode_t mode = 0644) {
        write_file(relative, content);
        EXPECT_EQ(::chmod(path(relative).c_str(), mode), 0);
        return path(relative);
    }
    std::string write(Writer writer, const std::string& session, const fs::path& remote, const std::string& content,
                      const std::function<void()>& before_wait = {}) {
        return writers_->write(writer, session, remote.string(), content, before_wait);
    }

    std::optional<WholeFileWriters> writers_;
};

TEST_F(SftpWholeFileReplace, AWriteThatFillsTheDiskLeavesTheOldFileWhole) {
    const fs::path small = fs::path(remote_dir_) / "small disk";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    give_to_user(small);
    // A server started now sees the small disk in its own mount namespace.
    PrivateSshd server({}, "replace-full");
    const std::string full = connect_private(server);
    ASSERT_FALSE(full.empty());

    const std::string old_text(16 * 1024, 'o');
    const std::string new_text(512 * 1024, 'n');  // more than the disk holds
    struct Case {
        Writer writer;
        const char* error_start;
    } cases[] = {
        {Writer::EditorSave, "Failed to write content to remote file: "},
        {Writer::ExternalEdit, "Failed to stream file to '"},
        {Writer::DirWatcher, "Failed to stream file to '"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(writer_name(c.writer));
        const fs::path file = small / ("file-" + std::to_string(++n) + ".txt");
        write_text(file, old_text);
        give_to_user(file);
        const std::string error = write(c.writer, full, file, new_text);
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        EXPECT_EQ(read_text(file), old_text);
        EXPECT_EQ(siblings_left(small), std::vector<std::string>{});
    }

    // A file another user owns can only be written in place: its failure says the file may now
    // be short.
    const fs::path foreign = small / "foreign.txt";
    write_text(foreign, old_text);
    ASSERT_EQ(::chmod(foreign.c_str(), 0666), 0);
    const std::string error = write(Writer::EditorSave, full, foreign, new_text);
    EXPECT_TRUE(error.starts_with("Failed to write content to remote file: ")) << error;
    EXPECT_TRUE(error.ends_with("(the file was being rewritten in place and may now be incomplete)")) << error;
    EXPECT_EQ(siblings_left(small), std::vector<std::string>{});
    call("ssh_disconnect", "{\"sessionId\":" + json_quote(full) + "}");
}

TEST_F(SftpWholeFileReplace, AnExternalEditUploadCutByTheNetworkLeavesTheOldFileWhole) {
    std::optional<TcpRelay> relay(std::in_place, 10ms);
    const std::string cut = connect_port(relay->port());
    ASSERT_FALSE(cut.empty());
    const fs::path file = put("edited.bin", "the old content");
    const std::string large(96 << 20, 'x');
    // The link drops once the upload has begun: the server holds its first bytes somewhere.
    auto drop_once_writing = [&] {
        for (int i = 0; i < 60000; ++i) {
            std::error_code gone;
            bool writing = fs::file_size(file, gone) != 15;
            for (const auto& name : siblings_left(fs::path(remote_dir_)))
                writing = writing || fs::file_size(fs::path(remote_dir_) / name, gone) + 1 > 1;
            if (writing) break;
            std::this_thread::sleep_for(1ms);
        }
        relay.reset();
    };
    const std::string error = write(Writer::ExternalEdit, cut, file, large, drop_once_writing);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_text(file), "the old content");
    // With the connection gone nothing can be removed on the server: what may be left there is
    // a partial sibling that does not pass for the file.
    for (const auto& name : siblings_left(fs::path(remote_dir_))) EXPECT_TRUE(name.ends_with(".part")) << name;
}

TEST_F(SftpWholeFileReplace, EveryWriterReplacesTheFileWithItsModeAndLeavesNothingBeside) {
    int n = 0;
    for (Writer writer : kAllWriters) {
        SCOPED_TRACE(writer_name(writer));
        const std::string name = "kept-" + std::to_string(++n) + ".txt";
        const fs::path file = put(name, "old", 0640);
        const ino_t before = stat_of(file).st_ino;
        EXPECT_EQ(write(writer, id_, file, "new content"), "");
        EXPECT_EQ(read_text(file), "new content");
        const struct stat after = stat_of(file);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, ssh_uid_);
        EXPECT_NE(after.st_ino, before);  // replaced, not rewritten
        EXPECT_EQ(siblings_left(fs::path(remote_dir_)), std::vector<std::string>{});
    }

    // A link stays a link: the file it leads to is replaced.
    const fs::path real = put("real.txt", "old", 0600);
    fs::create_symlink("real.txt", path("link.txt"));
    give_to_user(path("link.txt"));
    EXPECT_EQ(write(Writer::EditorSave, id_, path("link.txt"), "through the link"), "");
    EXPECT_TRUE(fs::is_symlink(path("link.txt")));
    EXPECT_EQ(read_text(real), "through the link");
    EXPECT_EQ(stat_of(real).st_mode & 07777, 0600u);

    // A new file, in a new folder for the uploads.
    EXPECT_EQ(write(Writer::EditorSave, id_, path("new.txt"), "fresh"), "");
    EXPECT_EQ(read_text(path("new.txt")), "fresh");
    EXPECT_EQ(write(Writer::ExternalEdit, id_, path("new.txt"), "edited"), "");
    EXPECT_EQ(read_text(path("new.txt")), "edited");
    EXPECT_EQ(siblings_left(fs::path(remote_dir_)), std::vector<std::string>{});
}

TEST_F(SftpWholeFileReplace, WhereASiblingCannotStandInTheFileIsWrittenInPlace) {
    struct Case {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool locked_folder;  // a folder the user may not add names to
    } cases[] = {
        {"another owner", 0, ssh_gid_, 0666, false},
        {"another group", ssh_uid_, 0, 0666, false},
        {"a locked folder", ssh_uid_, ssh_gid_, 0644, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::path(remote_dir_) / ("case-" + std::to_string(++n));
        fs::create_directories(folder);
        const fs::path file = folder / "f.txt";
        write_text(file, "old");
        ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (!c.locked_folder) {
            ASSERT_EQ(::lchown(folder.c_str(), ssh_uid_, ssh_gid_), 0);
        }
        const ino_t before = stat_of(file).st_ino;
        EXPECT_EQ(write(Writer::EditorSave, id_, file, "new"), "");
        EXPECT_EQ(read_text(file), "new");
        const struct stat after = stat_of(file);
        EXPECT_EQ(after.st_ino, before);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(after.st_gid, c.gid);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(siblings_left(folder), std::vector<std::string>{});
    }
}

// A server without posix-rename whose RENAME never replaces an existing name.
class SftpWholeFileReplaceWithoutPosixRename : public SshFixture {};

TEST_F(SftpWholeFileReplaceWithoutPosixRename, TheOldFileStepsAsideAndIsGoneAfterwards) {
    OtherSftpServer server(dir_ / "served", {});
    const std::string id = connect_port(server.port());
    ASSERT_FALSE(id.empty());
    WholeFileWriters writers(state_, app_, scratch_folder());
    const fs::path folder = server.root() / "sub";
    int n = 0;
    for (Writer writer : kAllWriters) {
        SCOPED_TRACE(writer_name(writer));
        const std::string name = "f-" + std::to_string(++n) + ".txt";
        write_text(folder / name, "old");
        ASSERT_EQ(::chmod((folder / name).c_str(), 0604), 0);
        EXPECT_EQ(writers.write(writer, id, "/sub/" + name, "new content"), "");
        EXPECT_EQ(read_text(folder / name), "new content");
        EXPECT_EQ(stat_of(folder / name).st_mode & 07777, 0604u);
        EXPECT_EQ(siblings_left(folder), std::vector<std::string>{});
    }
    call("ssh_disconnect", "{\"sessionId\":" + json_quote(id) + "}");
}

}  // namespace
}  // namespace quillora::test
