// The remote pane on the usual SFTP-only hosting account (the peers' sshd with ForceCommand
// internal-sftp and no terminal): every file command with an SFTP way works as on the ordinary
// sshd, checksums and deletions take theirs at once, and the commands that need the server's
// shell fail saying that the server refused them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sftp/ops/delete.hpp"
#include "ssh/shell_quote.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::shell_output;

constexpr const char* kRefused = "the server refused the command (This service allows sftp connections only.)";

class SftpOnlyAccount : public test::RemoteFixture {
protected:
    const char* port_key() const override { return "SSH_SFTPONLY_PORT"; }

    void expect_ok(const CommandReply& reply, const char* what) { EXPECT_TRUE(reply.ok) << what << ": " << reply.error; }
};

TEST_F(SftpOnlyAccount, FileCommandsWorkOverSftp) {
    write_file("notes.txt", "hello");
    auto listing = remote("sftp_list_remote", {{"path", remote_dir_}});
    ASSERT_TRUE(listing.ok) << listing.error;
    EXPECT_NE(listing.json.find("\"notes.txt\""), std::string::npos) << listing.json;
    auto text = remote("sftp_read_file_text", {{"path", path("notes.txt")}});
    EXPECT_EQ(text.json, "\"hello\"") << text.error;
    auto bytes = remote("sftp_read_file_binary", {{"path", path("notes.txt")}});
    EXPECT_EQ(bytes.json, "[104,101,108,108,111]") << bytes.error;

    expect_ok(remote("sftp_write_file_text", {{"path", path("notes.txt")}, {"content", "edited"}}), "write");
    EXPECT_EQ(read_local(path("notes.txt")), "edited");
    expect_ok(remote("sftp_create_remote_file", {{"path", path("new.txt")}}), "create");
    EXPECT_TRUE(fs::is_regular_file(path("new.txt")));
    expect_ok(remote("sftp_create_remote_dir", {{"path", path("folder")}}), "folder");
    EXPECT_TRUE(fs::is_directory(path("folder")));
    expect_ok(remote("sftp_rename_remote", {{"oldPath", path("notes.txt")}, {"newPath", path("renamed.txt")}}), "rename");
    expect_ok(remote("sftp_move_remote_paths", {{"paths", json::array{path("renamed.txt")}}, {"targetDir", path("folder")}}),
              "move");
    ASSERT_EQ(read_local(path("folder/renamed.txt")), "edited");
    expect_ok(remote("sftp_set_permissions", {{"path", path("folder/renamed.txt")},
                                              {"permissions", 0600},
                                              {"recursive", false},
                                              {"targetType", nullptr}}),
              "permissions");
    struct stat info {};
    ASSERT_EQ(::stat(path("folder/renamed.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto conflict = remote("sftp_check_conflict", {{"path", path("folder/renamed.txt")}, {"isRemote", true}});
    EXPECT_EQ(conflict.json, "{\"exists\":true,\"size\":6,\"modified\":" + std::to_string(info.st_mtime) + "}")
        << conflict.error;
    EXPECT_EQ(remote("sftp_ping", {}).json, "true");
}

TEST_F(SftpOnlyAccount, ChecksumsTakeTheSftpWay) {
    std::string content(300'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    write_file("data.bin", content);
    for (const char* algorithm : {"sha256", "md5"}) {
        SCOPED_TRACE(algorithm);
        const std::string tool = std::string(algorithm) + "sum";
        std::string expected = shell_output(tool + " -- " + shell_quote(path("data.bin")));
        expected = expected.substr(0, expected.find(' '));
        auto reply = remote("sftp_calculate_remote_checksum", {{"path", path("data.bin")}, {"algorithm", algorithm}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, "\"" + expected + "\"");
    }
}

TEST_F(SftpOnlyAccount, DeletionWalksTheTree) {
    // 10 folders of 19 files each, and their parent: 200 entries below the root.
    for (int d = 0; d < 10; ++d) {
        const std::string folder = "tree/d" + std::to_string(d);
        fs::create_directories(path(folder));
        for (int f = 0; f < 19; ++f) std::ofstream(path(folder + "/f" + std::to_string(f))) << "x";
    }
    give_to_user(path("tree"));
    const std::size_t fell_back = log_count("falling back to recursive SFTP deletion");
    auto reply = remote("sftp_remove_remote_dir", {{"path", path("tree")}, {"useFastRm", true}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(log_count("falling back to recursive SFTP deletion") - fell_back, 1u);
}

TEST_F(SftpOnlyAccount, CommandsThatNeedTheShellSayTheServerRefusedThem) {
    write_file("item.txt", "x");
    fs::create_directories(path("into"));
    give_to_user(path("into"));
    struct Case {
        const char* command;
        json::object args;
        std::string error;
    } cases[] = {
        {"sftp_get_remote_dir_size", {{"path", remote_dir_}},
         std::string("Failed to calculate remote directory size: ") + kRefused},
        {"sftp_create_remote_symlink", {{"target", path("item.txt")}, {"linkPath", path("link")}},
         std::string("Failed to create remote symlink: ") + kRefused},
        {"sftp_copy_remote_paths", {{"paths", json::array{path("item.txt")}}, {"targetDir", path("into")}},
         std::string("Failed to copy remote files: ") + kRefused},
        {"sftp_duplicate_remote_path", {{"path", path("item.txt")}},
         std::string("Failed to duplicate remote path: ") + kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = remote(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
    EXPECT_FALSE(fs::exists(path("into/item.txt")));
}

}  // namespace
}  // namespace quillora
