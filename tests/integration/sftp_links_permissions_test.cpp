// Link creation and permission changes on the peers' sshd, checked on the file system itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

// Creates links and changes modes through the remote commands on one session opened in SetUp, then
// reads the outcome with local file calls, so the test and the server must see the same files. The
// permission tests start from make_tree, which gives folders 0755 and files 0644 and hands
// everything to the SSH user; an item still at its starting mode is one the command left alone.
class SftpLinksPermissionsTest : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        id_ = connect();
    }

    // Uses lstat, so a link reports its own mode and not its target's. The mask drops the file
    // type: 0100644 becomes 0644. A failed lstat fails the test and gives 0.
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // An empty id stands for the fixture's own session, so an empty session id cannot be sent
    // through this helper.
    CommandReply symlink(const std::string& target, const std::string& link, const std::string& id = "") {
        return call("sftp_create_remote_symlink", "{\"sessionId\":" + json_quote(id.empty() ? id_ : id) +
                                                      ",\"target\":" + json_quote(target) +
                                                      ",\"linkPath\":" + json_quote(link) + "}");
    }

    // target_type is pasted in as raw JSON, so callers pass null or a string with its quotes. The
    // mode travels as a decimal number: 0700 is sent as 448.
    CommandReply chmod(const fs::path& path, unsigned permissions, bool recursive, const std::string& target_type) {
        return call("sftp_set_permissions",
                    "{\"sessionId\":" + json_quote(id_) + ",\"path\":" + json_quote(path.string()) +
                        ",\"permissions\":" + std::to_string(permissions) +
                        ",\"recursive\":" + (recursive ? "true" : "false") + ",\"targetType\":" + target_type + "}");
    }

    // root/f1, root/sub/f2, root/sub/deeper/f3 and root/link to a folder outside.
    fs::path make_tree(const std::string& name) {
        fs::path root = remote() / name;
        write_text(root / "f1", "1");
        write_text(root / "sub/f2", "2");
        write_text(root / "sub/deeper/f3", "3");
        write_text(remote() / (name + "-outside/o"), "o");
        fs::create_symlink(remote() / (name + "-outside"), root / "link");
        // Set explicitly because the modes given at creation depend on the umask; the empty name
        // is the root itself.
        for (const char* dir : {"", "sub", "sub/deeper"}) ::chmod((root / dir).c_str(), 0755);
        for (const char* file : {"f1", "sub/f2", "sub/deeper/f3"}) ::chmod((root / file).c_str(), 0644);
        ::chmod((remote() / (name + "-outside")).c_str(), 0755);
        give_to_server(remote());
        return root;
    }

    std::string id_;
};

TEST_F(SftpLinksPermissionsTest, LinksAreMadeWithQuotesBackslashesAndRelativeTargets) {
    fs::create_directories(remote() / "links");
    give_to_server(remote());
    // The blanks around both arguments must be dropped and the backslashes in the link path read
    // as slashes. The target stays relative and need not exist.
    std::string link = " " + (remote() / "links/it's a link").string() + " ";
    std::replace(link.begin(), link.end(), '/', '\\');
    auto made = symlink("  ../it's target", link);
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(fs::read_symlink(remote() / "links/it's a link"), "../it's target");

    std::string again = error_of(symlink("elsewhere", (remote() / "links/it's a link").string()));
    EXPECT_TRUE(again.starts_with("Failed to create remote symlink: ln: ")) << again;
    EXPECT_NE(again.find("File exists"), std::string::npos) << again;
    EXPECT_FALSE(again.ends_with("\n"));

    // Neither id was opened here, yet both get the FTP wording, whereas sftp_set_permissions
    // answers an unknown id with "not found".
    for (const char* other : {"nope", "ftp-0000"})
        EXPECT_EQ(error_of(symlink("a", "/b", other)), "Symlink creation is not supported on FTP sessions");
}

TEST_F(SftpLinksPermissionsTest, RecursiveChangesFollowTheTargetTypeAndLeaveLinksAlone) {
    struct Case {
        const char* target_type;
        unsigned permissions;
        unsigned dirs;
        unsigned files;
    };
    int n = 0;
    // The last two columns are the modes expected afterwards. "files" with 0600 leaves folders at
    // 0755 and sets files to 0600. "Dirs" is not taken for "dirs": like null and "all", it changes
    // both kinds.
    for (const Case& c : std::initializer_list<Case>{
             {"\"dirs\"", 0700, 0700, 0644},
             {"\"files\"", 0600, 0755, 0600},
             {"null", 0750, 0750, 0750},
             {"\"all\"", 0711, 0711, 0711},
             {"\"Dirs\"", 0751, 0751, 0751},
         }) {
        SCOPED_TRACE(c.target_type);
        fs::path root = make_tree("tree" + std::to_string(n++));
        auto reply = chmod(root.string() + "/", c.permissions, true, c.target_type);
        ASSERT_TRUE(reply.ok) << reply.error;
        for (const char* dir : {"", "sub", "sub/deeper"}) EXPECT_EQ(mode_of(root / dir), c.dirs) << dir;
        for (const char* file : {"f1", "sub/f2", "sub/deeper/f3"}) EXPECT_EQ(mode_of(root / file), c.files) << file;
        // Neither the link nor what it points to.
        EXPECT_EQ(mode_of(root.string() + "-outside"), 0755u);
        EXPECT_EQ(mode_of(root.string() + "-outside/o"), 0644u);
    }
}

TEST_F(SftpLinksPermissionsTest, SingleChangesIgnoreTheTypeAndTheStartingLinkIsFollowed) {
    fs::path root = make_tree("single");
    ASSERT_TRUE(chmod(root, 0700, false, "\"files\"").ok);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "f1"), 0644u);
    // A plain file with "dirs" is left as it is.
    ASSERT_TRUE(chmod(root / "f1", 0600, true, "\"dirs\"").ok);
    // In a recursive change the type also filters the starting item, and having nothing to change
    // counts as success.
    EXPECT_EQ(mode_of(root / "f1"), 0644u);
    // Walking from a link to a folder changes that folder's contents through the link.
    ASSERT_TRUE(chmod(root / "link", 0640, true, "\"files\"").ok);
    // Only the starting link is followed; the previous test shows that a link met during the walk
    // is not.
    EXPECT_EQ(mode_of(root.string() + "-outside/o"), 0640u);

    std::string missing = (remote() / "missing").string();
    EXPECT_EQ(error_of(chmod(missing, 0600, false, "null")),
              "Failed to set permissions on '" + missing + "': No such file");
    EXPECT_EQ(error_of(call("sftp_set_permissions",
                            "{\"sessionId\":\"nope\",\"path\":\"/x\",\"permissions\":420,\"recursive\":false}")),
              "Session 'nope' not found");
}

TEST_F(SftpLinksPermissionsTest, ARecursiveChangeReportsTheFirstItemThatFailed) {
    fs::path root = make_tree("partly");
    // Items the SSH user does not own cannot change.
    shell_output("chown 0:0 '" + (root / "sub/f2").string() + "' '" + (root / "sub/deeper/f3").string() + "'");
    auto reply = chmod(root, 0700, true, "null");
    std::string error = error_of(reply);
    // Either file may be reached first, so the test does not depend on the order of the walk.
    EXPECT_TRUE(error == "Failed to set permissions on '" + (root / "sub/f2").string() + "': Permission denied" ||
                error == "Failed to set permissions on '" + (root / "sub/deeper/f3").string() + "': Permission denied")
        << error;
    // The walk went on past the failure.
    EXPECT_EQ(mode_of(root / "f1"), 0700u);
    EXPECT_EQ(mode_of(root / "sub/deeper"), 0700u);
    EXPECT_EQ(mode_of(root / "sub/f2"), 0644u);

    std::string missing = (remote() / "missing").string();
    EXPECT_EQ(error_of(chmod(missing, 0600, true, "null")),
              "Failed to set permissions on '" + missing + "': No such file");
    // With a type given, a missing start is merely nothing that matches; with null, just above, it
    // is an error.
    EXPECT_TRUE(chmod(missing, 0600, true, "\"dirs\"").ok);
}

}  // namespace
}  // namespace quillora::test
