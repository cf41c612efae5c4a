/*
 * Runs the local copy and move commands on small trees built under the test's folder, then checks
 * what is on disk. The fixture builds a source tree and a target holding a same-named folder, so
 * one merge check serves both commands. Error texts are compared in full, which pins the step that
 * failed and the path it names. Later tests cover a target inside its source, two names for one
 * file, links, a FIFO and a second file system. Steps within a test depend on the tree the earlier
 * ones left.
 */
#include <sys/stat.h>

#include "local_support.hpp"

namespace quillora::local_test {
namespace {

struct CopyMoveTest : LocalTest {
    void make_source_tree() {
        fs::create_directories(at("src/dir/sub"));
        write_file(at("src/dir/a"), "new a");
        write_file(at("src/dir/sub/b"), "b");
        write_file(at("src/file"), "file");
    }
    // A target that already holds a same-named folder with other contents.
    void make_merge_target() {
        fs::create_directories(at("dst/dir"));
        write_file(at("dst/dir/a"), "old a");
        write_file(at("dst/dir/c"), "c");
        write_file(at("dst/file"), "old file");
    }
    void expect_merged() {
        // Four outcomes of a merge: a file replaced inside the folder, a target file that the
        // source lacks kept, a new subfolder added, and a loose file replaced.
        EXPECT_EQ(read_file(at("dst/dir/a")), "new a");
        EXPECT_EQ(read_file(at("dst/dir/c")), "c");
        EXPECT_EQ(read_file(at("dst/dir/sub/b")), "b");
        EXPECT_EQ(read_file(at("dst/file")), "file");
    }
    // The target goes out as written, so a blank one such as " " reaches the command unchanged.
    json::object args(std::initializer_list<std::string> paths, const fs::path& target) {
        return {{"paths", texts(paths)}, {"targetDir", target.string()}};
    }
};

TEST_F(CopyMoveTest, CopyMergesIntoTheTargetAndCreatesAMissingOne) {
    make_source_tree();
    make_merge_target();
    // The missing path and "/" must not fail the copy or stop the other items. The move command
    // differs: it refuses "/" with an error.
    ok("sftp_copy_local_paths",
       args({at("src/dir").string(), at("src/file").string(), at("src/missing").string(), "/"}, at("dst")));
    expect_merged();
    EXPECT_TRUE(fs::exists(at("src/dir/a")));

    ok("sftp_copy_local_paths", args({at("src/file").string()}, at("new/deep")));
    EXPECT_EQ(read_file(at("new/deep/file")), "file");

    // A regular file in the middle of the target path makes creating the folder fail with ENOTDIR.
    write_file(at("blocker"), "");
    EXPECT_EQ(error("sftp_copy_local_paths", args({at("src/file").string()}, at("blocker/x"))),
              "Failed to create destination directory: Not a directory");
}

TEST_F(CopyMoveTest, MoveMergesByCopyingWhenTheRenameCannotReplace) {
    make_source_tree();
    make_merge_target();
    // dst/dir holds files, so rename(2) cannot put src/dir in its place; the move has to merge
    // file by file and then remove the source.
    ok("sftp_move_local_paths", args({at("src/dir").string(), at("src/file").string()}, at("dst")));
    expect_merged();
    EXPECT_FALSE(fs::exists(at("src/dir")));
    EXPECT_FALSE(fs::exists(at("src/file")));
}

TEST_F(CopyMoveTest, AFolderIsNeverPutInsideItselfAlsoThroughALink) {
    make_source_tree();
    // By its spelling sub-link lies outside src/dir, yet it resolves to src/dir/sub. Comparing
    // path texts would miss that, so the check has to resolve links, while the message still
    // quotes the unresolved destination.
    fs::create_directory_symlink(at("src/dir/sub"), at("sub-link"));
    const std::string dir = at("src/dir").string();
    struct Case {
        fs::path target;
        std::string destination;
    } cases[] = {
        {at("src/dir"), dir + "/dir"},
        {at("src/dir/sub"), dir + "/sub/dir"},
        {at("sub-link"), at("sub-link/dir").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("sftp_copy_local_paths", args({dir}, c.target)),
                  "Cannot copy directory '" + dir + "' into its own subdirectory '" + c.destination + "'");
        EXPECT_EQ(error("sftp_move_local_paths", args({dir}, c.target)),
                  "Cannot move directory '" + dir + "' into its own subdirectory '" + c.destination + "'");
    }
    // The refusal must come before anything is created, otherwise a failed call would leave an
    // empty nested folder behind.
    EXPECT_FALSE(fs::exists(at("src/dir/dir")));
    EXPECT_FALSE(fs::exists(at("src/dir/sub/dir")));
}

TEST_F(CopyMoveTest, TheSameFileUnderAnotherSpellingIsNeverEmptied) {
    make_source_tree();
    fs::create_directory_symlink(at("src"), at("src-link"));
    fs::create_directory(at("other"));
    fs::create_hard_link(at("src/file"), at("other/file"));
    fs::create_directory(at("linkdir"));
    fs::create_symlink(at("src/file"), at("linkdir/file"));
    // Copy runs first because it leaves its sources in place for the move round. Opening the
    // destination with truncation before comparing the two files would empty src/file, the source
    // itself.
    for (const char* command : {"sftp_copy_local_paths", "sftp_move_local_paths"}) {
        ok(command, args({at("src/file").string()}, at("src-link")));  // the folder itself, by a link
        EXPECT_EQ(read_file(at("src/file")), "file") << command;
        ok(command, args({at("other/file").string()}, at("src")));  // a second name of the file
        EXPECT_EQ(read_file(at("src/file")), "file") << command;
        ok(command, args({at("linkdir/file").string()}, at("src")));  // a link onto its own target
        EXPECT_EQ(read_file(at("src/file")), "file") << command;
        // symlink_status does not follow links. Renaming linkdir/file onto src/file would leave a
        // link pointing at itself, and the content would be lost.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("src/file")))) << command;
    }
    // Inside a merged tree too.
    fs::create_directories(at("t/dir/sub"));
    // Both trees now share one inode for sub/b, so the same-file check must also hold for files
    // met during the walk, not just for the paths in the request.
    fs::create_hard_link(at("src/dir/sub/b"), at("t/dir/sub/b"));
    ok("sftp_copy_local_paths", args({at("src/dir").string()}, at("t")));
    EXPECT_EQ(read_file(at("src/dir/sub/b")), "b");
}

TEST_F(CopyMoveTest, LinksAndSpecialFilesAsSources) {
    make_source_tree();
    fs::create_directory(at("dst"));
    fs::create_symlink(at("src/file"), at("src/file-link"));
    fs::create_directory_symlink(at("src/dir"), at("src/dir-link"));
    ASSERT_EQ(::mkfifo(at("src/fifo").c_str(), 0600), 0);

    ok("sftp_copy_local_paths", args({at("src/file-link").string()}, at("dst")));
    // A link to a file is followed: the copy is a regular file with the linked content, under the
    // link's name.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("dst/file-link"))));
    EXPECT_EQ(read_file(at("dst/file-link")), "file");

    EXPECT_EQ(error("sftp_copy_local_paths", args({at("src/dir-link").string()}, at("dst"))),
              "Failed to copy file to '" + at("dst/dir-link").string() + "': Is a directory");

    // Three items, the second fails: the first is done, the third untouched.
    EXPECT_EQ(error("sftp_copy_local_paths",
                    args({at("src/file").string(), at("src/fifo").string(), at("src/dir").string()}, at("dst"))),
              "Failed to copy file to '" + at("dst/fifo").string() + "': Not a regular file");
    EXPECT_TRUE(fs::exists(at("dst/file")));
    EXPECT_FALSE(fs::exists(at("dst/dir")));

    // Inside a folder: a link to a folder stops the copy, and a move keeps its source.
    fs::create_directory_symlink(at("dst"), at("src/dir/sub/back"));
    // For an entry inside a folder the message names the source entry, whereas for a requested
    // item it names the destination.
    const std::string failure = "Failed to copy file '" + at("src/dir/sub/back").string() + "': Is a directory";
    EXPECT_EQ(error("sftp_copy_local_paths", args({at("src/dir").string()}, at("copy"))), failure);
    // Within one file system a rename could move the tree without looking inside it. Across
    // devices the move has to copy, meets the link and fails, and the source must then remain
    // whole.
    if (auto other = folder_on_other_device(root)) {
        EXPECT_EQ(error("sftp_move_local_paths", args({at("src/dir").string()}, *other)), failure);
        EXPECT_TRUE(fs::exists(at("src/dir/a")));
        fs::remove_all(*other);
    }
}

TEST_F(CopyMoveTest, ACrossDeviceMoveCopiesAndRemoves) {
    auto other = folder_on_other_device(root);
    if (!other) GTEST_SKIP() << "no second file system (tmpfs at /dev/shm) here";
    fs::create_directories(*other / "dir/sub");
    write_file(*other / "dir/sub/b", "b");
    write_file(*other / "file", "file");
    ::chmod((*other / "file").c_str(), 0640);
    fs::create_directory(at("dst"));
    ok("sftp_move_local_paths", args({(*other / "dir").string(), (*other / "file").string()}, at("dst")));
    EXPECT_EQ(read_file(at("dst/dir/sub/b")), "b");
    EXPECT_EQ(read_file(at("dst/file")), "file");
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a copy that
    // dropped the mode would show here.
    EXPECT_EQ(fs::status(at("dst/file")).permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(*other / "dir"));
    EXPECT_FALSE(fs::exists(*other / "file"));
    fs::remove_all(*other);
}

TEST_F(CopyMoveTest, MoveRefusesBlankPathsAndSkipsWhatIsAlreadyThere) {
    make_source_tree();
    // Paths are checked before anything moves: in the second row src/file is valid and comes
    // first, yet it stays because the next path is blank. The target folder is not created either.
    struct Case {
        json::object args;
        std::string error;
    } refused[] = {
        {args({""}, at("dst")), "Refusing to move a blank local path"},
        {args({at("src/file").string(), "  "}, at("dst")), "Refusing to move a blank local path"},
        {args({"/"}, at("dst")), "Refusing to move the root folder '/'"},
        {args({at("src/file").string()}, " "), "Refusing to move into a blank local path"},
    };
    for (const auto& c : refused) EXPECT_EQ(error("sftp_move_local_paths", c.args), c.error);
    EXPECT_TRUE(fs::exists(at("src/file")));
    EXPECT_FALSE(fs::exists(at("dst")));

    // Moving an item into its own parent makes destination and source the same path, src/file onto
    // src/file. That counts as done, and for src/dir it is not the own-subdirectory error.
    ok("sftp_move_local_paths", args({at("src/file").string(), at("src/dir").string()}, at("src")));
    EXPECT_EQ(read_file(at("src/file")), "file");
    EXPECT_TRUE(fs::exists(at("src/dir/a")));
}

}  // namespace
}  // namespace quillora::local_test
