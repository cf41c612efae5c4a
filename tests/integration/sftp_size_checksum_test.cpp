// Folder sizes and checksums on the peers' sshd, compared with the tools themselves; the digest
// also through the SFTP fallback, on a private sshd that has no tools on its PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "ssh/shell_quote.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

class SftpSizeChecksumTest : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        std::mt19937 random(7);
        std::string bytes(300'000, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        write_text(remote() / "it's data.bin", bytes);
        write_text(remote() / "empty", "");
        write_text(remote() / "tree/a", std::string(5000, 'a'));
        write_text(remote() / "tree/sub/b", std::string(12345, 'b'));
        fs::create_symlink("a", remote() / "tree/link");
        give_to_server(remote());
    }

    static std::string first_word(const std::string& text) {
        std::istringstream words(text);
        std::string word;
        words >> word;
        return word;
    }

    CommandReply checksum(const std::string& id, const std::string& path, const std::string& algorithm) {
        return call("sftp_calculate_remote_checksum", "{\"sessionId\":" + json_quote(id) +
                                                          ",\"path\":" + json_quote(path) +
                                                          ",\"algorithm\":" + json_quote(algorithm) + "}");
    }

    // Every digest of the fixture files equals what md5sum and sha256sum print.
    void expect_digests_match_tools(const std::string& id) {
        for (const char* name : {"it's data.bin", "empty"}) {
            const std::string local = (remote() / name).string();
            const std::string md5 = first_word(shell_output("md5sum -- " + shell_quote(local)));
            const std::string sha = first_word(shell_output("sha256sum -- " + shell_quote(local)));
            for (const char* algorithm : {"md5", "MD5"}) {
                auto reply = checksum(id, local, algorithm);
                ASSERT_TRUE(reply.ok) << reply.error;
                EXPECT_EQ(json::parse(reply.json).as_string(), md5) << name;
            }
            for (const char* algorithm : {"sha256", "", "md-5"}) {
                auto reply = checksum(id, local, algorithm);
                ASSERT_TRUE(reply.ok) << reply.error;
                EXPECT_EQ(json::parse(reply.json).as_string(), sha) << name;
            }
        }
    }
};

TEST_F(SftpSizeChecksumTest, FolderSizeEqualsDuAndNeedsAnSshSession) {
    const std::string id = connect();
    const std::string tree = (remote() / "tree").string();
    const std::string expected = first_word(shell_output("du -sb -- " + shell_quote(tree)));
    std::string path = " " + tree + " ";
    std::replace(path.begin(), path.end(), '/', '\\');
    auto reply =
        call("sftp_get_remote_dir_size", "{\"sessionId\":" + json_quote(id) + ",\"path\":" + json_quote(path) + "}");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.json, expected);

    EXPECT_EQ(error_of(call("sftp_get_remote_dir_size", "{\"sessionId\":\"nope\",\"path\":\"/\"}")),
              "Failed to calculate remote directory size");
    const std::string missing = (remote() / "missing").string();
    EXPECT_EQ(error_of(call("sftp_get_remote_dir_size",
                            "{\"sessionId\":" + json_quote(id) + ",\"path\":" + json_quote(missing) + "}")),
              "Failed to calculate remote directory size");
}

TEST_F(SftpSizeChecksumTest, ChecksumsEqualTheServerTools) {
    expect_digests_match_tools(connect());
    EXPECT_EQ(error_of(checksum("nope", "/x", "md5")), "Failed to calculate remote file checksum");
}

TEST_F(SftpSizeChecksumTest, WithoutToolsOnThePathTheDigestIsComputedOverSftp) {
    PrivateSshd server({"SetEnv PATH=/nonexistent"}, "no-tools");
    const std::string id = connect_private(server);
    expect_digests_match_tools(id);
    const std::string missing = (remote() / "missing").string();
    EXPECT_EQ(error_of(checksum(id, " " + missing, "md5")),
              "Failed to open remote file '" + missing + "': No such file");
}

}  // namespace
}  // namespace quillora::test
