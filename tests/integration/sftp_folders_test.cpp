// New remote folders over SFTP against the peers' sshd.
#include "sftp/ops/folders.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::run_task;

class SftpFolders : public test::RemoteFixture {
protected:
    CommandReply create(const std::string& p) { return remote("sftp_create_remote_dir", {{"path", p}}); }

    CommandReply batch(const std::vector<std::string>& paths) {
        json::array list(paths.begin(), paths.end());
        return remote("sftp_batch_create_remote_dirs", {{"paths", std::move(list)}});
    }

    // This test's folder as the server's home-relative path.
    std::string relative(const std::string& below) const {
        return fs::path(remote_dir_).filename().string() + "/" + below;
    }
};

TEST_F(SftpFolders, BatchWithSharedParentsSendsEachRequestOnce) {
    // /up is missing: /up/a fails, /up and /up/a follow, then /up/c and /up/a/b go through at once.
    // Home-relative paths keep the walk short: the test folder itself is the one prefix that exists.
    const auto before = probe_request_id();
    auto made = batch({relative("up/a/b"), relative("up/a"), relative("up/c")});
    const auto after = probe_request_id();
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.json, "null");
    for (const char* folder : {"up/a/b", "up/a", "up/c"}) EXPECT_TRUE(fs::is_directory(path(folder))) << folder;
    // up/a, then the walk: the test folder, up, up/a; then up/c and up/a/b.
    EXPECT_EQ(after - before - 1, 6u);

    // Equal folders under other spellings cost nothing more: up/d, then up/d/e.
    const auto again = probe_request_id();
    ASSERT_TRUE(batch({relative("up/d/e"), " " + relative("up/d"), relative("up/d")}).ok);
    EXPECT_EQ(probe_request_id() - again - 1, 2u);
    EXPECT_TRUE(fs::is_directory(path("up/d/e")));
}

TEST_F(SftpFolders, BackslashesAndBlanksAreCleaned) {
    std::string windows = path("srv/data");
    std::replace(windows.begin(), windows.end(), '/', '\\');
    auto made = create("  " + windows + "\\ ");
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_TRUE(fs::is_directory(path("srv/data")));

    // Nothing to make: no request at all.
    const auto before = probe_request_id();
    for (const char* nothing : {"", "   ", "/", "///"}) EXPECT_EQ(create(nothing).json, "null") << nothing;
    EXPECT_EQ(probe_request_id() - before - 1, 0u);
}

TEST_F(SftpFolders, ExistingIsFineRefusedIsAFailure) {
    fs::create_directory(path("there"));
    give_to_user(path("there"));
    fs::create_directory(path("locked"));  // root's, so the SSH user cannot write into it
    write_file("plain-file", "x");

    EXPECT_TRUE(create(path("there")).ok);
    auto refused = create(path("locked/inner"));
    EXPECT_EQ(refused.error, "Failed to create remote directory '" + path("locked/inner") + "': Permission denied");
    EXPECT_FALSE(fs::exists(path("locked/inner")));
    auto over_file = create(path("plain-file"));
    EXPECT_TRUE(over_file.error.starts_with("Failed to create remote directory '" + path("plain-file") + "': "))
        << over_file.error;

    // The batch makes everything it can and names the first folder it could not.
    auto mixed = batch({path("b/one"), path("locked/x"), path("locked/y"), path("b/two")});
    EXPECT_EQ(mixed.error, "Failed to create remote directory '" + path("locked/x") + "': Permission denied");
    EXPECT_TRUE(fs::is_directory(path("b/one")));
    EXPECT_TRUE(fs::is_directory(path("b/two")));

    // For the other callers the folder is only made sure of; a refusal is not theirs to report.
    auto sftp = primary();
    ASSERT_TRUE(sftp);
    run_task(create_remote_dir(*sftp, path("locked/z")));
    run_task(create_remote_dir(*sftp, path("c/d")));
    EXPECT_TRUE(fs::is_directory(path("c/d")));
}

TEST_F(SftpFolders, SessionIsLookedUpOnlyForWork) {
    EXPECT_EQ(call("sftp_batch_create_remote_dirs", R"({"sessionId":"nope","paths":[]})").json, "null");
    EXPECT_EQ(call("sftp_batch_create_remote_dirs", R"({"sessionId":"nope","paths":["/x"]})").error,
              "Session 'nope' not found");
    EXPECT_EQ(call("sftp_create_remote_dir", R"({"sessionId":"nope","path":"/x"})").error, "Session 'nope' not found");
}

}  // namespace
}  // namespace quillora
