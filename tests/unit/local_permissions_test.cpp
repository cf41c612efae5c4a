// Permission cases: root passes every permission check, so these run as an unprivileged user.
// The driver starts this same program again as "nobody" (or directly when not root) with only the
// disabled cases below enabled; they are not run on their own.
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "local/local_files.hpp"
#include "local_support.hpp"

namespace quillora::local_test {
namespace {

// The same number serves as user id and group id when root is dropped, so the child run keeps
// neither root's user nor its group.
constexpr uid_t kNobody = 65534;

// Runs the command through the shell and reads its standard output to the end before collecting
// the status. The status is the raw wait status, so callers decode it with WIFEXITED and
// WEXITSTATUS.
std::string run_and_capture(const std::string& command, int& status) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    // release() takes the pipe away from the smart pointer: its deleter would call pclose too, and
    // the status is to be had from one call only.
    status = ::pclose(pipe.release());
    return out;
}

// Builds a readable copy of the program, runs it without root rights, and judges the child by its
// exit status and by the marks in its printed report.
TEST(LocalPermissions, CasesRunAsAnUnprivilegedUser) {
    // The build folder may be closed to other users: the program and the backend library are
    // copied into a folder they can read.
    Dl_info info{};
    // Asks the loader which file list_local came from, so the library copied below is the one this
    // process is really using.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&local::list_local), &info), 0);
    // mkdtemp writes the final name over the X's in this string, so copy_dir may be taken from it
    // only after that call.
    std::string pattern = (fs::temp_directory_path() / "quillora-perm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path copy_dir = pattern;
    ::chmod(copy_dir.c_str(), 0755);
    const fs::path program = copy_dir / "local_permissions_test";
    // The link leads to the running program, and copy_file follows it, so the copy is the program
    // itself and not a link.
    fs::copy_file("/proc/self/exe", program);
    fs::copy_file(info.dli_fname, copy_dir / fs::path(info.dli_fname).filename());
    // Another user must be able to run the program and load the library, whatever modes the copies
    // brought with them.
    for (const auto& e : fs::directory_iterator(copy_dir)) ::chmod(e.path().c_str(), 0755);

    // Makes the loader look for the backend library in the copied folder, since its build folder
    // may be closed to the child.
    std::string command = "env LD_LIBRARY_PATH='" + copy_dir.string() + "' ";
    // Changing ids needs root. A run that is already unprivileged starts the copy directly, under
    // its own user.
    if (::geteuid() == 0)
        command +=
            "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) + " --clear-groups ";
    // The filter leaves out this driver, so the child does not start itself again. Standard error
    // joins standard output, so a failure message below shows both.
    command +=
        "'" + program.string() + "' --gtest_also_run_disabled_tests --gtest_filter='DISABLED_Unprivileged*' 2>&1";
    int status = 0;
    std::string output = run_and_capture(command, status);
    // Cleaned up before the checks, as everything they need is already in status and output.
    fs::remove_all(copy_dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
    // A skipped case still ends with exit code 0, so a child that had stayed root would satisfy
    // the status check. The skip mark gives it away.
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

struct DISABLED_UnprivilegedTest : LocalTest {
    void SetUp() override {
        // The skip returns before the base set-up, and the test body is then not run either.
        if (::geteuid() == 0) GTEST_SKIP() << "runs only as an unprivileged user";
        LocalTest::SetUp();
    }
};

TEST_F(DISABLED_UnprivilegedTest, AReadOnlyTreeGoesAndWhatItLinksToStays) {
    fs::create_directories(at("outside/inner"));
    write_file(at("outside/inner/data"), "precious");
    fs::create_directories(at("tree/a/b"));
    write_file(at("tree/a/b/ro.txt"), "x");
    fs::create_directory_symlink(at("outside"), at("tree/a/b/out"));
    ::chmod(at("tree/a/b/ro.txt").c_str(), 0444);
    // Mode 0555 lets folders be listed and entered but lets no entry be unlinked, so the removal
    // has to make the tree's own folders writable on its way.
    for (const char* d : {"outside/inner", "outside", "tree/a/b", "tree/a", "tree"}) ::chmod(at(d).c_str(), 0555);

    ok("sftp_remove_local", {{"path", at("tree").string()}});
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
    EXPECT_EQ(read_file(at("outside/inner/data")), "precious");
    EXPECT_EQ(fs::status(at("outside")).permissions(), fs::perms(0555));  // nothing outside was made writable

    // A single entry in a read-only folder is not ours to remove.
    EXPECT_EQ(error("sftp_remove_local", {{"path", at("outside/inner/data").string()}}),
              "Failed to remove local file '" + at("outside/inner/data").string() + "': Permission denied");
}

// The locked folder can be read but gives up no entry, so the copying half works and the removal
// of the source fails.
TEST_F(DISABLED_UnprivilegedTest, AMoveThatCannotRemoveItsSourceSaysSo) {
    fs::create_directories(at("locked"));
    write_file(at("locked/file"), "content");
    ::chmod(at("locked").c_str(), 0555);
    EXPECT_EQ(error("sftp_move_local_paths",
                    {{"paths", texts({at("locked/file").string()})}, {"targetDir", at("dst").string()}}),
              "Copied '" + at("locked/file").string() + "' to '" + at("dst/file").string() +
                  "' but could not remove the original: Permission denied");
    EXPECT_EQ(read_file(at("dst/file")), "content");
    // The file exists twice after the failure: the finished copy is not rolled back.
    EXPECT_EQ(read_file(at("locked/file")), "content");
}

TEST_F(DISABLED_UnprivilegedTest, UnreadableItemsAreReportedOrSkipped) {
    fs::create_directories(at("d/closed"));
    // The two sizes differ widely so that the sum tells what was counted: 7 without the closed
    // folder, 1007 with it.
    write_file(at("d/closed/hidden"), std::string(1000, 'h'));
    write_file(at("d/open"), std::string(7, 'o'));
    write_file(at("secret"), "s");
    ::chmod(at("secret").c_str(), 0);
    ::chmod(at("d/closed").c_str(), 0);

    EXPECT_EQ(error("sftp_read_local_file_text", {{"path", at("secret").string()}}),
              "Failed to read local file: Permission denied");
    EXPECT_EQ(error("sftp_read_local_file_binary", {{"path", at("secret").string()}}),
              "Failed to open local file: Permission denied");
    EXPECT_EQ(error("sftp_calculate_local_checksum", {{"path", at("secret").string()}, {"algorithm", "md5"}}),
              "Failed to open file: Permission denied");
    EXPECT_EQ(error("sftp_list_local", {{"dirPath", at("d/closed").string()}}),
              "Failed to read local directory '" + at("d/closed").string() + "': Permission denied");
    // Unlike the calls above, the size does not fail on a folder it cannot open; only the 7 bytes
    // of the open file are summed.
    EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", at("d").string()}}).as_int64(), 7);
    // The message names the destination, although it is the source that cannot be read.
    EXPECT_EQ(
        error("sftp_copy_local_paths", {{"paths", texts({at("secret").string()})}, {"targetDir", at("t").string()}}),
        "Failed to copy file to '" + at("t/secret").string() + "': Permission denied");
    EXPECT_EQ(error("sftp_create_local_dir", {{"path", at("d/closed/new").string()}}),
              "Failed to create local directory '" + at("d/closed/new").string() + "': Permission denied");
}

TEST_F(DISABLED_UnprivilegedTest, SavesRespectWriteProtection) {
    write_file(at("ro.txt"), "old");
    ::chmod(at("ro.txt").c_str(), 0444);
    // The folder is writable, so the system would allow a new file to be renamed over this one.
    // The error shows that the file's own mode is respected.
    EXPECT_EQ(error("sftp_write_local_file_text", {{"path", at("ro.txt").string()}, {"content", "new"}}),
              "Failed to write local file: Permission denied");
    EXPECT_EQ(read_file(at("ro.txt")), "old");

    // A writable file in a folder that takes no new entries is still saved, in place.
    fs::create_directory(at("fixed"));
    // With the folder at 0555 no temporary sibling can be created, so the save has to write into
    // the existing file.
    write_file(at("fixed/doc"), "old");
    ::chmod(at("fixed").c_str(), 0555);
    ok("sftp_write_local_file_text", {{"path", at("fixed/doc").string()}, {"content", "new"}});
    EXPECT_EQ(read_file(at("fixed/doc")), "new");
}

}  // namespace
}  // namespace quillora::local_test
