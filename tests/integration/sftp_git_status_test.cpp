// Remote git status on the peers' sshd, with repositories built by the real git and handed to
// the SSH user (git refuses a working tree another user owns).
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/local_tools.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

// Builds a small repository with the local git, hands its folder to the SSH user, asks for the
// status over a remote session and compares the JSON reply. SetUp leaves one base commit with
// three tracked files for the tests to change. Local git commands and edits come before
// give_to_server, so that the server's user owns what they leave. Two tests plant a program in the
// git config that would create a marker file, and check that none appears.
class SftpGitStatusTest : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        // The space and the apostrophe would split or end a shell word that was not quoted with
        // care.
        repo_ = remote() / "repo it's";
        fs::create_directories(repo_ / "sub");
        git({"init", "-q", "-b", "main"});
        write_text(repo_ / "tracked.txt", "one\n");
        write_text(repo_ / "old.txt", "moving\n");
        write_text(repo_ / "conflict.txt", "base\n");
        git({"add", "."});
        git({"commit", "-q", "-m", "base"});
    }

    void git(const std::vector<std::string>& args, bool must_succeed = true) { run_git(repo_, args, must_succeed); }

    json::object status(const std::string& id, const std::string& path) {
        auto reply =
            call("sftp_get_remote_git_status", json::serialize(json::object{{"sessionId", id}, {"path", path}}));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_object() : json::object();
    }

    fs::path repo_;
};

TEST_F(SftpGitStatusTest, ARepositoryWithAQuoteInItsPathShowsEveryChange) {
    git({"checkout", "-q", "-b", "other"});
    write_text(repo_ / "conflict.txt", "theirs\n");
    git({"commit", "-q", "-am", "theirs"});
    git({"checkout", "-q", "main"});
    write_text(repo_ / "conflict.txt", "ours\n");
    git({"commit", "-q", "-am", "ours"});
    // Both branches rewrote the one line of conflict.txt, so git stops with an error, which is
    // accepted here. HEAD stays on main and the file stays unmerged.
    git({"merge", "-q", "other"}, false);
    // The edits from here on must follow the merge: a commit with -a would have taken this one in,
    // and git refuses to merge over staged changes.
    write_text(repo_ / "tracked.txt", "two\n");
    write_text(repo_ / "staged new.txt", "n\n");
    git({"add", "staged new.txt"});
    git({"mv", "old.txt", "sub/new.txt"});
    // By default git prints such a name quoted and escaped; the reply must hold it plain. sub has
    // a tracked file by now, so git names this one instead of only "sub/".
    write_text(repo_ / "sub/ünï \"q\".txt", "u\n");
    give_to_server(remote());

    const std::string id = connect();
    json::object got = status(id, (repo_ / "sub").string());
    EXPECT_EQ(got.at("is_repo"), true);
    EXPECT_EQ(got.at("root"), json::value(repo_.string()));
    EXPECT_EQ(got.at("branch"), "main");
    const json::object& files = got.at("files").as_object();
    const std::string root = repo_.string();
    // A change is found by its path from the root, its absolute path and its path from the folder
    // asked about. For sub, the renamed file is sub/new.txt, root + /sub/new.txt and new.txt.
    struct Expect {
        std::string key;
        std::string word;
    } expected[] = {
        {"tracked.txt", "modified"},  {root + "/tracked.txt", "modified"}, {"staged new.txt", "staged"},
        {"sub/new.txt", "renamed"},   {root + "/sub/new.txt", "renamed"},  {"new.txt", "renamed"},
        {"conflict.txt", "conflict"}, {"sub/ünï \"q\".txt", "untracked"},  {"ünï \"q\".txt", "untracked"},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(files.contains(e.key)) << e.key << " in " << json::serialize(files);
        EXPECT_EQ(files.at(e.key), e.word.c_str()) << e.key;
    }
    EXPECT_FALSE(files.contains("old.txt"));

    // Relative to the login folder, as the server resolves it.
    const std::string relative = remote().filename().string() + "/repo it's";
    EXPECT_EQ(status(id, relative).at("root"), json::value(repo_.string()));
}

TEST_F(SftpGitStatusTest, ADetachedHeadHasNoBranchAndTheCheckoutsFsmonitorNeverRuns) {
    git({"checkout", "-q", "--detach"});
    const fs::path marker = remote() / "fsmonitor-ran";
    const fs::path hook = remote() / "fsmonitor.sh";
    write_text(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // This is the last local git command: a later one that refreshed the index could run the hook
    // itself and leave the marker.
    git({"config", "core.fsmonitor", hook.string()});
    write_text(repo_ / "tracked.txt", "changed\n");
    give_to_server(remote());

    json::object got = status(connect(), repo_.string());
    EXPECT_EQ(got.at("is_repo"), true);
    EXPECT_TRUE(got.at("branch").is_null());
    EXPECT_EQ(got.at("files").as_object().at("tracked.txt"), "modified");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SftpGitStatusTest, ACheckoutThatNamesAFilterDriverGetsNoStatusRatherThanItsProgram) {
    const fs::path marker = remote() / "filter-ran";
    const std::string command = "touch '" + marker.string() + "'; cat";
    write_text(repo_ / ".gitattributes", "*.txt filter=evil\n");
    // Committed while no driver named evil is configured, so git takes the content unfiltered.
    // Configured earlier, the driver would run during this add and create the marker.
    git({"add", ".gitattributes"});
    git({"commit", "-q", "-m", "attributes"});
    write_text(remote() / "included.cfg", "[filter \"evil\"]\n\tclean = " + command + "\n");
    git({"config", "include.path", (remote() / "included.cfg").string()});
    write_text(repo_ / "tracked.txt", "two\n");  // same size: only the content tells
    give_to_server(remote());

    json::object got = status(connect(), repo_.string());
    EXPECT_EQ(got.at("is_repo"), true);
    EXPECT_EQ(got.at("branch"), "main");
    EXPECT_TRUE(got.at("files").as_object().empty());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SftpGitStatusTest, NoWorkingTreeNoSessionOrAnFtpSessionIsNotARepository) {
    const std::string id = connect();
    give_to_server(remote());
    EXPECT_EQ(status(id, "/"), not_a_repo());
    EXPECT_EQ(status(id, (remote() / "missing").string()), not_a_repo());
    // The repository is real, so only the unknown session can lead to this answer; status() also
    // expects the command itself to succeed.
    EXPECT_EQ(status("nope", repo_.string()), not_a_repo());

    auto ftp =
        call("ftp_connect", "{\"host\":" + json_quote(peer("FTP_HOST")) + ",\"port\":" + peer("FTP_PYFTPD_PORT") +
                                ",\"username\":" + json_quote(peer("FTP_PYFTPD_USER")) +
                                ",\"password\":" + json_quote(peer("FTP_PYFTPD_PASS")) + ",\"secure\":false}");
    ASSERT_TRUE(ftp.ok) << ftp.error;
    EXPECT_EQ(status(std::string(json::parse(ftp.json).as_string()), repo_.string()), not_a_repo());
}

}  // namespace
}  // namespace quillora::test
