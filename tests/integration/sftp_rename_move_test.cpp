// Renaming and moving remote items over SFTP against the peers' sshd.
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

class SftpRenameMove : public test::RemoteFixture {
protected:
    CommandReply move(const std::vector<std::string>& paths, const std::string& target) {
        json::array list(paths.begin(), paths.end());
        return remote("sftp_move_remote_paths", {{"paths", std::move(list)}, {"targetDir", target}});
    }

    void folder(const std::string& name) {
        fs::create_directories(path(name));
        give_to_user(path(fs::path(name).begin()->string()));
    }
};

TEST_F(SftpRenameMove, MoveRefusesAFolderIntoItself) {
    folder("a/b");
    auto below = move({path("a")}, path("a/b"));
    EXPECT_EQ(below.error, "Cannot move '" + path("a") + "' into its own subdirectory '" + path("a/b/a") + "'");
    auto into = move({path("a") + "/"}, path("a"));
    EXPECT_EQ(into.error, "Cannot move '" + path("a") + "/' into its own subdirectory '" + path("a/a") + "'");
    EXPECT_TRUE(fs::is_directory(path("a/b")));

    // A sibling that merely starts with the same letters is fine.
    folder("ab");
    EXPECT_TRUE(move({path("ab")}, path("a")).ok);
    EXPECT_TRUE(fs::is_directory(path("a/ab")));
}

TEST_F(SftpRenameMove, ThreeItemMoveStopsAtTheFailingSecond) {
    folder("dst");
    write_file("one", "1");
    write_file("three", "3");
    auto moved = move({path("one"), path("missing"), path("three")}, path("dst"));
    EXPECT_EQ(moved.error, "Failed to rename remote item: No such file");
    EXPECT_TRUE(fs::exists(path("dst/one")));
    EXPECT_TRUE(fs::exists(path("three")));
    EXPECT_FALSE(fs::exists(path("dst/three")));
}

TEST_F(SftpRenameMove, TargetsAndSourcesAreCleaned) {
    folder("new");
    folder("src/tree");
    write_file("src/tree/f", "x");
    write_file("loose", "y");
    std::string windows = path("new");
    std::replace(windows.begin(), windows.end(), '/', '\\');
    // A source with a trailing "/" keeps it; the target loses its backslashes and trailing one.
    auto moved = move({path("src/tree") + "/", " " + path("loose") + " "}, windows + "\\");
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(read_local(path("new/tree/f")), "x");
    EXPECT_EQ(read_local(path("new/loose")), "y");

    // Already in the target folder, or without a usable name: nothing happens, whatever the session.
    auto still = move({path("new/loose"), "/", "..", path("x/..")}, path("new"));
    EXPECT_TRUE(still.ok) << still.error;
    EXPECT_EQ(read_local(path("new/loose")), "y");
    EXPECT_EQ(call("sftp_move_remote_paths", R"({"sessionId":"nope","paths":[],"targetDir":"/"})").json, "null");
    EXPECT_EQ(call("sftp_move_remote_paths", R"({"sessionId":"nope","paths":["/a/b"],"targetDir":"/"})").error,
              "Session 'nope' not found");
}

TEST_F(SftpRenameMove, RenameAsGivenAndRefused) {
    write_file("old", "o");
    write_file("taken", "t");
    auto renamed = remote("sftp_rename_remote", {{"oldPath", path("old")}, {"newPath", path("fresh")}});
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(renamed.json, "null");
    EXPECT_EQ(read_local(path("fresh")), "o");

    // The basic rename does not replace an existing file on this server.
    auto onto = remote("sftp_rename_remote", {{"oldPath", path("fresh")}, {"newPath", path("taken")}});
    EXPECT_EQ(onto.error, "Failed to rename remote item: Failure");
    EXPECT_EQ(read_local(path("fresh")), "o");
    EXPECT_EQ(read_local(path("taken")), "t");

    // Not cleaned: a leading blank is part of the name the server looks for.
    auto blank = remote("sftp_rename_remote", {{"oldPath", " " + path("fresh")}, {"newPath", path("other")}});
    EXPECT_EQ(blank.error, "Failed to rename remote item: No such file");
}

}  // namespace
}  // namespace quillora
