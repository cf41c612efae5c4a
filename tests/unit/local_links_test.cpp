/*
 * Duplicates local files and folders, and creates and resolves symbolic links, checking the
 * answer, the exact error text and what is then on disk. A test lays out its items under the
 * test's folder, sends a command through ok or error, and reads the result back from the file
 * system; one test calls the duplicate function directly instead. Both fixture names stand for the
 * same base, so they differ only in how the tests are grouped. Where copies are numbered, each
 * call depends on the names taken by the calls before it.
 */
#include "local/local_files.hpp"
#include "local_support.hpp"

namespace quillora::local_test {
namespace {

using DuplicateTest = LocalTest;

// The text goes in before the last dot, wherever that is: .bashrc has nothing before its dot and
// becomes " - Copy.bashrc". A given name is trimmed and used as it stands, and one of blanks alone
// counts as not given.
TEST_F(DuplicateTest, CopyNamesFollowTheLastDot) {
    struct Case {
        std::string source;
        std::optional<std::string> new_name;
        std::string copy;
    } cases[] = {
        {"report.pdf", std::nullopt, "report - Copy.pdf"}, {"archive.tar.gz", std::nullopt, "archive.tar - Copy.gz"},
        {"README", std::nullopt, "README - Copy"},         {"notes.", std::nullopt, "notes - Copy."},
        {".bashrc", std::nullopt, " - Copy.bashrc"},       {"x.txt", std::string("  given.txt "), "given.txt"},
        {"y.txt", std::string("   "), "y - Copy.txt"},
    };
    fs::create_directory(at("data"));
    for (const auto& c : cases) {
        // Each file holds its own name, so reading the copy back proves that it came from the
        // right source.
        write_file(at("data") / c.source, c.source);
        json::object args{{"path", (at("data") / c.source).string()}};
        if (c.new_name) args["newName"] = *c.new_name;
        EXPECT_EQ(ok("sftp_duplicate_local_path", args).as_string(), (at("data") / c.copy).string()) << c.source;
        EXPECT_EQ(read_file(at("data") / c.copy), c.source) << c.source;
    }
}

// The bridge carries only valid UTF-8, so this name is reached from the file system side.
TEST_F(DuplicateTest, ANameThatIsNotUtf8CopiesAsFile) {
    write_file(at("caf\xE9.txt"), "latin");
    auto copy = local::duplicate_local_path(at("caf\xE9.txt").string(), std::nullopt);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    // A name that is not valid UTF-8 is replaced as a whole by the word file, so the .txt ending
    // is gone too.
    EXPECT_EQ(*copy, at("file - Copy").string());
    EXPECT_EQ(read_file(at("file - Copy")), "latin");
}

TEST_F(DuplicateTest, ALaterDuplicateTakesTheNextFreeName) {
    fs::create_directories(at("data/photos/inner"));
    write_file(at("data/photos/inner/p.jpg"), "jpg");
    write_file(at("data/report.pdf"), "v1");
    const std::string folder = at("data").string();
    EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", folder + "/report.pdf"}}).as_string(),
              folder + "/report - Copy.pdf");
    // The source changes between the calls so that the two copies can be told apart: the first
    // must still hold v1 afterwards.
    write_file(at("data/report.pdf"), "v2");
    EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", folder + "/report.pdf"}}).as_string(),
              folder + "/report - Copy (2).pdf");
    EXPECT_EQ(read_file(at("data/report - Copy.pdf")), "v1");
    EXPECT_EQ(read_file(at("data/report - Copy (2).pdf")), "v2");

    EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", folder + "/photos"}}).as_string(), folder + "/photos - Copy");
    // A slash at the end does not change the name, so this call finds the first copy taken and
    // goes on to (2); there is no (1).
    EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", folder + "/photos/"}}).as_string(),
              folder + "/photos - Copy (2)");
    EXPECT_EQ(read_file(at("data/photos - Copy (2)/inner/p.jpg")), "jpg");
    // A dangling link holds a name as well.
    fs::create_symlink("nowhere", at("data/photos - Copy (3)"));
    // A check that followed the link would find nothing behind (3) and take that name, so the
    // expected answer is (4).
    EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", folder + "/photos"}}).as_string(),
              folder + "/photos - Copy (4)");
}

TEST_F(DuplicateTest, LinksMissingSourcesAndTheRoot) {
    write_file(at("target"), "contents");
    fs::create_symlink(at("target"), at("file-link"));
    fs::create_directory(at("folder"));
    fs::create_directory_symlink(at("folder"), at("dir-link"));
    fs::create_symlink(at("gone"), at("dangling"));

    EXPECT_EQ(ok("sftp_duplicate_local_path", {{"path", at("file-link").string()}}).as_string(),
              at("file-link - Copy").string());
    // The status is taken without following links, which shows that the copy is a file of its own
    // and not another link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("file-link - Copy"))));
    EXPECT_EQ(read_file(at("file-link - Copy")), "contents");

    // A link to a folder is handled as a file, not as a tree to copy, and so fails when its
    // content is read.
    EXPECT_EQ(error("sftp_duplicate_local_path", {{"path", at("dir-link").string()}}),
              "Failed to duplicate file to '" + at("dir-link - Copy").string() + "': Is a directory");
    // The source check follows the link, so a link to nothing counts as missing even though the
    // link itself exists.
    EXPECT_EQ(error("sftp_duplicate_local_path", {{"path", at("dangling").string()}}),
              "Source path '" + at("dangling").string() + "' does not exist");
    // The root has no last component, so its copy is named after the word file and would lie
    // inside the root itself.
    EXPECT_EQ(error("sftp_duplicate_local_path", {{"path", "/"}}),
              "Cannot copy directory '/' into its own subdirectory '/file - Copy'");
    EXPECT_FALSE(fs::exists("/file - Copy"));
}

using SymlinkTest = LocalTest;

TEST_F(SymlinkTest, LinksAreCreatedAndResolved) {
    fs::create_directories(at("real/dir"));
    write_file(at("real/file"), "x");
    ok("sftp_create_local_symlink", {{"target", at("real/dir").string()}, {"linkPath", at("to-dir").string()}});
    // A relative target counts from the folder of the link, here the test's folder, and is stored
    // as written, which the read_symlink check below confirms.
    ok("sftp_create_local_symlink", {{"target", "real/file"}, {"linkPath", at("to-file").string()}});  // relative
    // A target that does not exist is accepted; the fault shows only when the link is resolved, at
    // the end of this test.
    ok("sftp_create_local_symlink", {{"target", at("nothing").string()}, {"linkPath", at("to-nothing").string()}});
    EXPECT_EQ(fs::read_symlink(at("to-file")), "real/file");
    EXPECT_EQ(read_file(at("to-file")), "x");

    // The message names the kind of link by its target: real/dir is a folder and gives the
    // directory wording, real/file gives the file wording.
    EXPECT_EQ(
        error("sftp_create_local_symlink", {{"target", at("real/dir").string()}, {"linkPath", at("to-dir").string()}}),
        "Failed to create directory symlink: File exists");
    EXPECT_EQ(error("sftp_create_local_symlink", {{"target", "real/file"}, {"linkPath", at("to-file").string()}}),
              "Failed to create file symlink: File exists");

    // This link leads to to-dir and from there to real/dir, so the answer must be the end of the
    // chain and not its next step.
    fs::create_directory_symlink(at("to-dir"), at("chain"));
    json::value info = ok("sftp_resolve_local_symlink", {{"path", at("chain").string()}});
    // Comparing the serialized text fixes the order of the keys as well as their values.
    EXPECT_EQ(json::serialize(info),
              json::serialize(json::object{{"resolved_path", at("real/dir").string()}, {"is_dir", true}}));
    info = ok("sftp_resolve_local_symlink", {{"path", at("real/file").string()}});
    EXPECT_EQ(info.at("resolved_path").as_string(), at("real/file").string());
    EXPECT_FALSE(info.at("is_dir").as_bool());
    EXPECT_EQ(error("sftp_resolve_local_symlink", {{"path", at("to-nothing").string()}}),
              "Target is missing or inaccessible: No such file or directory");
}

}  // namespace
}  // namespace quillora::local_test
