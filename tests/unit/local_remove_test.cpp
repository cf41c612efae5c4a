/*
 * Runs the sftp_remove_local and sftp_rename_local commands through the fixture's ok() and error()
 * helpers, then checks the disk and, for removals, the log as well. The removal tests log into a
 * folder of their own: logging starts after the base set-up and stops before the base tear-down. A
 * test that reads the log stops logging first. The time limit for removals is shared by the whole
 * process, so tear-down puts it back for the next test.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/deletion_timings.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "local_support.hpp"

namespace quillora::local_test {
namespace {

struct RemoveTest : LocalTest {
    fs::path log_dir;
    void SetUp() override {
        LocalTest::SetUp();
        log_dir = at("logs");
        ASSERT_TRUE(init_logging(LogOptions{log_dir, nullptr}).has_value());
    }
    void TearDown() override {
        // Assigning an empty value brings back the default limits after a test has shortened one.
        deletion_timings() = {};
        shutdown_logging();
        LocalTest::TearDown();
    }
    // Callers stop logging first, so nothing more is being written when the file is read.
    std::string log_text() { return read_file(log_dir / "quillora.log"); }
};

TEST_F(RemoveTest, FilesLinksAndTreesGoWithoutTouchingWhatLinksLeadTo) {
    fs::create_directories(at("outside/keep"));
    write_file(at("outside/keep/data"), "precious");

    // A read-only tree with nested folders and a link to the outside folder.
    fs::create_directories(at("tree/a/b"));
    write_file(at("tree/a/b/ro.txt"), "x");
    write_file(at("tree/top.txt"), "x");
    fs::create_directory_symlink(at("outside"), at("tree/a/out"));
    for (const char* f : {"tree/a/b/ro.txt", "tree/top.txt"}) ::chmod(at(f).c_str(), 0444);
    // An ordinary user cannot unlink entries from a folder without write permission, so the
    // removal has to grant it first. Root gets through either way.
    for (const char* d : {"tree/a/b", "tree/a", "tree"}) ::chmod(at(d).c_str(), 0555);
    ok("sftp_remove_local", {{"path", at("tree").string()}});
    // exists() on the plain path would follow a link; symlink_status reports on the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
    EXPECT_EQ(read_file(at("outside/keep/data")), "precious");

    // A link to a folder, given directly, is removed as a single entry.
    fs::create_directory_symlink(at("outside"), at("dir-link"));
    // With a trailing slash the system resolves the link to its folder, so the slash has to be
    // dropped before the entry is examined.
    ok("sftp_remove_local", {{"path", at("dir-link").string() + "/"}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("dir-link"))));
    EXPECT_EQ(read_file(at("outside/keep/data")), "precious");

    fs::create_symlink(at("outside/keep/data"), at("file-link"));
    ok("sftp_remove_local", {{"path", at("file-link").string()}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("file-link"))));
    EXPECT_TRUE(fs::exists(at("outside/keep/data")));

    write_file(at("ro"), "x");
    ::chmod(at("ro").c_str(), 0444);
    // Unlinking depends on the folder's mode and not on the file's, so a read-only file goes like
    // any other.
    ok("sftp_remove_local", {{"path", at("ro").string()}});
    EXPECT_FALSE(fs::exists(at("ro")));
}

TEST_F(RemoveTest, BlankPathsAndTheRootAreRefused) {
    // Paths are judged trimmed and normalized, but quoted in the message as they were given: " /./
    // " and "/tmp/.." both come down to "/".
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "Refusing to remove a blank local path"},
        {" \t ", "Refusing to remove a blank local path"},
        {"/", "Refusing to remove the root folder '/'"},
        {"//", "Refusing to remove the root folder '//'"},
        {" /./ ", "Refusing to remove the root folder ' /./ '"},
        {"/tmp/..", "Refusing to remove the root folder '/tmp/..'"},
    };
    for (const auto& c : cases) EXPECT_EQ(error("sftp_remove_local", {{"path", c.path}}), c.error) << c.path;
    EXPECT_TRUE(fs::exists(home));
}

TEST_F(RemoveTest, CallAndResultAreLoggedInDebugNotation) {
    write_file(at("gone"), "");
    ok("sftp_remove_local", {{"path", at("gone").string()}});
    const std::string missing = at("no \"such\" item").string();
    // The result line shows the error as a quoted string, so quotes inside it gain a backslash.
    // The call line prints the path unescaped, which is why both spellings are needed.
    std::string escaped = at("no \\\"such\\\" item").string();
    EXPECT_EQ(error("sftp_remove_local", {{"path", missing}}),
              "Failed to stat local item '" + missing + "': No such file or directory");
    // Tear-down calls this again, so a second call has to be harmless.
    shutdown_logging();
    std::string text = log_text();
    // Each line is looked for on its own; their order in the log is not checked.
    for (std::string line : {
             "[app_lib::commands::sftp][DEBUG] sftp_remove_local: path='" + at("gone").string() + "'\n",
             std::string("[app_lib::commands::sftp][DEBUG] sftp_remove_local result: Ok(())\n"),
             "[app_lib::commands::sftp][DEBUG] sftp_remove_local: path='" + missing + "'\n",
             "[app_lib::commands::sftp][DEBUG] sftp_remove_local result: Err(\"Failed to stat local item '" + escaped +
                 "': No such file or directory\")\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

// The blocking pool is kept busy so the removal cannot start within its limit; it runs later.
TEST_F(RemoveTest, ARemovalPastTheLimitAnswersTimedOutAndStillHappens) {
    // Short enough for the test to run into the limit while the pool is blocked.
    deletion_timings().local_remove = std::chrono::milliseconds(500);
    fs::create_directory(at("slow"));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Each task holds one pool thread until the promise is set, so the removal stays queued as
    // long as the pool has no more than 256 threads. The shared future is copied into the tasks,
    // so one set_value frees them together.
    for (int i = 0; i < 256; ++i) asio::post(Runtime::get().blocking(), [released] { released.wait(); });
    const std::string path = at("slow").string();
    // A failed EXPECT does not end the test, so the release below is reached in either case and no
    // pool thread stays blocked.
    EXPECT_EQ(error("sftp_remove_local", {{"path", path}}), "Timed out removing local item '" + path + "'");
    release.set_value();
    // The removal now runs behind the caller's back, so the test polls: 600 rounds of 50 ms, or 30
    // seconds at most.
    for (int i = 0; i < 600 && fs::exists(at("slow")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(at("slow")));
    shutdown_logging();
    // The log holds the answer the caller was given, although the folder was removed in the end.
    EXPECT_NE(log_text().find("sftp_remove_local result: Err(\"Timed out removing local item '" + path + "'\")"),
              std::string::npos);
}

using RenameTest = LocalTest;

TEST_F(RenameTest, RenamesReplaceFilesAndNeverCreateFolders) {
    write_file(at("a"), "A");
    write_file(at("b"), "B");
    // The target exists already; its content is replaced without an error.
    ok("sftp_rename_local", {{"oldPath", at("a").string()}, {"newPath", at("b").string()}});
    EXPECT_EQ(read_file(at("b")), "A");
    EXPECT_FALSE(fs::exists(at("a")));

    // The parent folder of the new name is missing, and the rename reports this instead of
    // creating it.
    EXPECT_EQ(error("sftp_rename_local", {{"oldPath", at("b").string()}, {"newPath", at("new/b").string()}}),
              "Failed to rename local file from '" + at("b").string() + "' to '" + at("new/b").string() +
                  "': No such file or directory");
    EXPECT_FALSE(fs::exists(at("new")));

    // A rename never crosses devices.
    if (auto other_dir = folder_on_other_device(root)) {
        fs::path other = *other_dir / "x";
        write_file(other, "x");
        // The system cannot rename between file systems. Its error is passed on, and there is no
        // falling back to a copy.
        EXPECT_EQ(error("sftp_rename_local", {{"oldPath", other.string()}, {"newPath", at("c").string()}}),
                  "Failed to rename local file from '" + other.string() + "' to '" + at("c").string() +
                      "': Invalid cross-device link");
        fs::remove_all(*other_dir);
    }

    // Both sides are checked, and the wording tells which one was refused: "rename" for the old
    // path, "rename to" for the new one.
    struct Case {
        std::string from, to, error;
    } refused[] = {
        {"", at("b").string(), "Refusing to rename a blank local path"},
        {at("b").string(), "  ", "Refusing to rename to a blank local path"},
        {"/", at("x").string(), "Refusing to rename the root folder '/'"},
        {at("b").string(), "/", "Refusing to rename to the root folder '/'"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error("sftp_rename_local", {{"oldPath", c.from}, {"newPath", c.to}}), c.error)
            << c.from << " " << c.to;
    // This file was the source in two of the refused calls and must still be in its place.
    EXPECT_TRUE(fs::exists(at("b")));
}

}  // namespace
}  // namespace quillora::local_test
