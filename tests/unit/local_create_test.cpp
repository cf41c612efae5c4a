/*
 * Checks the commands that create one local folder, a batch of folders, and an empty file. Folder
 * creation brings in missing parents and accepts a folder that exists, while file creation refuses
 * an existing file unless overwriting is asked for. Failures are provoked by using a regular file
 * as a parent, and the tests then look at what was or was not made before the error.
 */
#include "local_support.hpp"

namespace quillora::local_test {
namespace {

using CreateTest = LocalTest;

TEST_F(CreateTest, OneFolderWithItsParents) {
    ok("sftp_create_local_dir", {{"path", at("a/b/c").string()}});
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    ok("sftp_create_local_dir", {{"path", at("a/b/c").string()}});  // already there
    ok("sftp_create_local_dir", {{"path", ""}});                    // the home folder
    write_file(at("file"), "");
    EXPECT_EQ(error("sftp_create_local_dir", {{"path", at("file").string() + "/sub"}}),
              "Failed to create local directory '" + at("file").string() + "/sub': Not a directory");
}

TEST_F(CreateTest, ABatchIsDeduplicatedAndStopsAtTheFirstFailure) {
    ok("sftp_batch_create_local_dirs", {{"paths", json::array{}}});
    // A list holding nothing but blanks succeeds, just as the empty list does.
    ok("sftp_batch_create_local_dirs", {{"paths", texts({"  ", ""})}});

    const std::string base = root.string();
    // The third path has outer spaces and a trailing slash; both must go for x/y/z to appear under
    // its plain name.
    ok("sftp_batch_create_local_dirs",
       {{"paths", texts({base + "/x", base + "/x/y", " " + base + "/x/y/z/ ", base + "/x/y", base + "/xy"})}});
    EXPECT_TRUE(fs::is_directory(at("x/y/z")));
    // "x" is a text prefix of "xy", so dropping parents by comparing text without the following
    // "/" would lose this folder.
    EXPECT_TRUE(fs::is_directory(at("xy")));  // beside x, not inside it

    // In byte order: .../f/sub fails first (f is a file), so .../g is never attempted.
    write_file(at("f"), "");
    // The request lists g first, but "f/sub" sorts before "g". The message shows the path without
    // its trailing slash.
    EXPECT_EQ(error("sftp_batch_create_local_dirs", {{"paths", texts({base + "/g", base + "/f/sub/"})}}),
              "Failed to create local directory '" + base + "/f/sub': Not a directory");
    EXPECT_FALSE(fs::exists(at("g")));
    // Earlier folders stay.
    EXPECT_EQ(error("sftp_batch_create_local_dirs", {{"paths", texts({base + "/e", base + "/f/q"})}}),
              "Failed to create local directory '" + base + "/f/q': Not a directory");
    EXPECT_TRUE(fs::is_directory(at("e")));
}

TEST_F(CreateTest, AnEmptyFileIsCreatedExclusivelyUnlessOverwriting) {
    ok("sftp_create_local_file", {{"path", at("new/sub/f.txt").string()}});
    EXPECT_TRUE(fs::is_regular_file(at("new/sub/f.txt")));

    write_file(at("f"), "content");
    EXPECT_EQ(error("sftp_create_local_file", {{"path", at("f").string()}}),
              "File '" + at("f").string() + "' already exists");
    // Leaving overwrite out and sending false give the same refusal.
    EXPECT_EQ(error("sftp_create_local_file", {{"path", at("f").string()}, {"overwrite", false}}),
              "File '" + at("f").string() + "' already exists");
    ok("sftp_create_local_file", {{"path", at("f").string()}, {"overwrite", true}});
    EXPECT_EQ(fs::file_size(at("f")), 0u);

    // The empty path stands for the home folder, which exists; the message quotes the path as it
    // was sent.
    EXPECT_EQ(error("sftp_create_local_file", {{"path", ""}}), "File '' already exists");
    // Overwriting gets past the existence check, so here the failure is the folder itself, which
    // cannot be opened for writing.
    EXPECT_EQ(error("sftp_create_local_file", {{"path", home.string()}, {"overwrite", true}}),
              "Failed to create local file '" + home.string() + "': Is a directory");
    EXPECT_EQ(error("sftp_create_local_file", {{"path", at("f/inside").string()}}),
              "Failed to create local file '" + at("f/inside").string() + "': Not a directory");

    // A link to a file counts as existing; a dangling one does not, and its target is created.
    fs::create_symlink(at("f"), at("to-f"));
    EXPECT_EQ(error("sftp_create_local_file", {{"path", at("to-f").string()}}),
              "File '" + at("to-f").string() + "' already exists");
    fs::create_symlink(at("later"), at("to-later"));
    // Under POSIX, O_CREAT with O_EXCL fails on a symbolic link even when it dangles, so an
    // exclusive open of the given path alone could not pass this check.
    ok("sftp_create_local_file", {{"path", at("to-later").string()}});
    EXPECT_TRUE(fs::is_regular_file(at("later")));
}

}  // namespace
}  // namespace quillora::local_test
