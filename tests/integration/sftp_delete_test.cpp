// Remote deletion against the peers' sshd: whole trees by the fast path and by the walk, links
// that must survive, refusals, cancellation by the deletion id, and a fast removal that stops on
// the server once nobody waits for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sftp/ops/delete.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;

// Deletes remote trees in two ways, by one rm command on the server and by a walk that removes
// entries one at a time, and checks on disk what is left. SetUp opens a session and writes an
// outside folder that links inside the trees point to; it must survive. Tests that cancel run
// remove_dir() on a second thread through start(), watch the tree shrink, cancel by deletion id
// and join before reading the reply. A private server with a deliberately slow rm gives time to
// interrupt the fast way. Since both ways end alike, log counts tell which one ran.
class SftpDeleteTest : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        // The timings are shared by the whole process. A test may shorten them, and TearDown puts
        // this copy back even after a failed assertion.
        saved_ = deletion_timings();
        id_ = connect();
        // Outside the tree, reached from inside it by links.
        write_text(remote() / "outside/keep.txt", "keep");
        write_text(remote() / "outside/dir/inner.txt", "inner");
    }
    void TearDown() override {
        deletion_timings() = saved_;
        SshFixture::TearDown();
    }

    // 10 folders of 19 entries each: files, a nested folder with a file, links to a file and a
    // folder outside the tree.
    fs::path make_tree(const std::string& name) {
        fs::path root = remote() / name;
        for (int d = 0; d < 10; ++d) {
            fs::path folder = root / fmt::format("d{}", d);
            for (int f = 0; f < 15; ++f) write_text(folder / fmt::format("f{}", f), std::string(f * 10, 'x'));
            write_text(folder / "nested/n.txt", "n");
            fs::create_symlink(remote() / "outside/keep.txt", folder / "file-link");
            fs::create_symlink(remote() / "outside/dir", folder / "dir-link");
        }
        give_to_server(root);
        return root;
    }

    // Makes folders * (1 + files_each) entries below the root: 50 and 100 give 5050, 3 and 100
    // give 303.
    fs::path make_flat(const std::string& name, int folders, int files_each) {
        fs::path root = remote() / name;
        for (int d = 0; d < folders; ++d)
            for (int f = 0; f < files_each; ++f) write_text(root / fmt::format("d{}/f{}", d, f), "");
        give_to_server(root);
        return root;
    }

    void expect_outside_intact() {
        EXPECT_EQ(read_text(remote() / "outside/keep.txt"), "keep");
        EXPECT_EQ(read_text(remote() / "outside/dir/inner.txt"), "inner");
        // The count goes into subfolders: keep.txt, dir and dir/inner.txt.
        EXPECT_EQ(count_entries(remote() / "outside"), 3u);
    }

    // extra is a raw piece of JSON that starts with its own comma and adds useFastRm or deletionId
    // to the request.
    CommandReply remove_dir(const std::string& path, const std::string& extra = "") {
        return call("sftp_remove_remote_dir",
                    "{\"sessionId\":" + json_quote(id_) + ",\"path\":" + json_quote(path) + extra + "}");
    }

    // The deletion runs on a thread of its own; `watch` sees the tree while it goes.
    struct Running {
        std::thread thread;
        // Written by the thread without a lock, so it may be read only after the join.
        CommandReply reply;
    };
    void start(Running& running, const std::string& path, const std::string& extra) {
        // path and extra are copied, because callers pass temporaries that are gone when start()
        // returns. running is held by reference and must outlive the thread.
        running.thread = std::thread([this, &running, path, extra] { running.reply = remove_dir(path, extra); });
    }

    // Waits (bounded) until the tree has at most `most` entries left.
    static bool wait_below(const fs::path& root, std::size_t most) {
        // 6000 rounds of 5 ms give at least 30 seconds before giving up.
        for (int i = 0; i < 6000; ++i) {
            if (count_entries(root) <= most) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    static bool wait_gone(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            // Signal 0 sends nothing and only asks whether the process can be signalled. The pid
            // means something here because the private server runs on the same machine. 500 rounds
            // of 10 ms allow about 5 seconds.
            if (::kill(pid, 0) != 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A private sshd whose PATH starts with an rm that takes 20 ms per entry and notes its pid.
    std::unique_ptr<PrivateSshd> slow_rm_server() {
        fs::path bin = remote() / "bin";
        // The loop leaves the last argument, the path to delete, in target. exec replaces the
        // shell by find under the same pid, so the noted pid stays right for the whole removal.
        // -depth visits children before their folder, and /bin/rm is called by its full path so
        // that the script does not call itself.
        write_text(bin / "rm", "#!/bin/sh\nfor a; do target=$a; done\necho $$ > '" + (remote() / "rm.pid").string() +
                                   "'\nexec find \"$target\" -depth -exec sh -c 'sleep 0.02; /bin/rm -rf -- \"$1\"' sh "
                                   "{} \\;\n");
        fs::permissions(bin / "rm", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        give_to_server(bin);
        // The script's folder comes first in PATH so that rm finds it; the system folders follow
        // because the script needs find, sh and sleep.
        return std::make_unique<PrivateSshd>(std::vector<std::string>{"SetEnv PATH=" + bin.string() + ":/usr/bin:/bin"},
                                             "slow-rm");
    }

    pid_t slow_rm_pid() {
        for (int i = 0; i < 500; ++i) {
            std::string text = read_text(remote() / "rm.pid");
            // echo ends with a newline, so waiting for it avoids parsing a pid that is only partly
            // written.
            if (!text.empty() && text.back() == '\n') return std::stoi(text);
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the slow rm never started";
        return -1;
    }

    // The session that remove_dir() uses. Tests with a private server replace it with their own.
    std::string id_;
    DeletionTimings saved_;
};

TEST_F(SftpDeleteTest, RemovesATreeByEitherPathAndKeepsWhatLinksPointTo) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast path" : "walk");
        fs::path root = make_tree(fast ? "fast" : "walk");
        // 10 folders, each counted with its 19 entries, make 200; the root is not counted.
        ASSERT_EQ(count_entries(root), 200u);
        // The log may hold earlier lines, so only the growth from this count matters.
        std::size_t succeeded = log_count("Fast rm -rf succeeded for '" + root.string() + "'");
        // Backslashes, blanks and a trailing separator are cleaned away first.
        std::string path = " " + root.string() + "\\ ";
        std::replace(path.begin(), path.end(), '/', '\\');
        // A null useFastRm selects the walk, as leaving it out does.
        auto reply = remove_dir(path, fast ? ",\"useFastRm\":true" : ",\"useFastRm\":null");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, "null");
        // symlink_status does not follow links, so even a dangling link left at this path would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
        EXPECT_EQ(log_count("Fast rm -rf succeeded for '" + root.string() + "'") - succeeded, fast ? 1u : 0u);
        expect_outside_intact();
    }
}

TEST_F(SftpDeleteTest, AFolderPathThatIsALinkLosesOnlyTheLink) {
    for (bool fast : {true, false}) {
        fs::path link = remote() / (fast ? "fast-link" : "walk-link");
        fs::create_symlink(remote() / "outside", link);
        give_to_server(link);
        auto reply = remove_dir(link.string(), fast ? ",\"useFastRm\":true" : "");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        expect_outside_intact();
    }
}

TEST_F(SftpDeleteTest, RefusesRootEmptyAndDotPathsBeforeAnyRequest) {
    fs::path kept = make_flat("kept", 1, 1);
    // The last three paths lead to existing folders, and d0/.. is the kept folder itself. They
    // must be refused for their dot parts and not resolved first. The lone backslash becomes "/"
    // when cleaned and so counts as the root.
    for (const std::string& path : {std::string(""), std::string("/"), std::string(" /// "), std::string("  "),
                                    std::string("."), std::string(".."), std::string("\\"), (kept / "d0/..").string(),
                                    (kept / "./d0").string(), (kept / "d0/.").string()}) {
        auto reply = remove_dir(path, ",\"useFastRm\":true");
        EXPECT_EQ(error_of(reply), "Cannot delete root or empty directory") << "'" << path << "'";
        // Refused before the session is looked up.
        auto unknown = call("sftp_remove_remote_dir", "{\"sessionId\":\"nope\",\"path\":" + json_quote(path) + "}");
        EXPECT_EQ(error_of(unknown), "Cannot delete root or empty directory") << "'" << path << "'";
    }
    // d0 and d0/f0 are both still there.
    EXPECT_EQ(count_entries(kept), 2u);
    // An acceptable path gets as far as the session lookup, which shows that the refusals above
    // came from the path alone.
    EXPECT_EQ(error_of(call("sftp_remove_remote_dir", "{\"sessionId\":\"nope\",\"path\":\"/x\"}")),
              "Session 'nope' not found");
}

TEST_F(SftpDeleteTest, TheDeletionIdStopsAWalkAndCancelAllDoesNot) {
    // 5050 entries keep the walk busy long enough for the cancel calls to arrive in the middle.
    fs::path root = make_flat("large", 50, 100);
    const std::size_t total = count_entries(root);
    Running running;
    start(running, root.string(), ",\"deletionId\":\"del-1\"");
    // Fifty entries gone prove that the walk is under way before anything is cancelled.
    ASSERT_TRUE(wait_below(root, total - 50));
    ASSERT_TRUE(call("sftp_cancel_all_transfers", "{}").ok);
    // The tree must shrink by 200 more entries from here, far more than requests already on their
    // way could explain.
    std::size_t at_cancel_all = count_entries(root);
    // The walk goes on past the cancel-all flag.
    ASSERT_TRUE(wait_below(root, at_cancel_all - 200));
    auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(call("sftp_cancel_transfer", "{\"transferId\":\"del-1\"}").ok);
    running.thread.join();
    auto answered_after = std::chrono::steady_clock::now() - cancelled_at;
    std::printf("cancel answered after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered_after).count()));
    EXPECT_EQ(error_of(running.reply), "Deletion cancelled by user");

    std::size_t left = count_entries(root);
    // Something must be left, or the walk had simply finished before the cancel.
    EXPECT_GT(left, 0u);
    std::this_thread::sleep_for(300ms);  // a while in which a walk not stopped would remove more
    // A REMOVE already sent when the answer came may still land; nothing after it.
    EXPECT_LE(left - count_entries(root), 1u);

    // The id stays cancelled: the next deletion under it is refused at once, session or not.
    EXPECT_EQ(error_of(remove_dir(root.string(), ",\"deletionId\":\"del-1\"")), "Deletion cancelled by user");
    // An unknown session gets the same answer, so the cancelled id is checked before the session.
    EXPECT_EQ(
        error_of(call("sftp_remove_remote_dir", "{\"sessionId\":\"nope\",\"path\":\"/x\",\"deletionId\":\"del-1\"}")),
        "Deletion cancelled by user");
    // The reset forgets the cancelled id, after which the same id may delete the rest of the tree.
    ASSERT_TRUE(call("sftp_reset_cancel_transfers", "{}").ok);
    auto finish = remove_dir(root.string(), ",\"deletionId\":\"del-1\"");
    EXPECT_TRUE(finish.ok) << finish.error;
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(SftpDeleteTest, ACancelledFastRemovalStopsOnTheServer) {
    auto server = slow_rm_server();
    id_ = connect_private(*server);
    // The 303 entries and the root at 20 ms or more each take the slow rm at least 6 seconds,
    // which leaves room to cancel.
    fs::path root = make_flat("slow", 3, 100);
    const std::size_t total = count_entries(root);
    Running running;
    start(running, root.string(), ",\"deletionId\":\"del-2\",\"useFastRm\":true");
    // The pid is fetched while rm still runs, so that wait_gone() later watches the right process.
    pid_t rm = slow_rm_pid();
    ASSERT_TRUE(wait_below(root, total - 5));
    ASSERT_TRUE(call("sftp_cancel_transfer", "{\"transferId\":\"del-2\"}").ok);
    running.thread.join();
    EXPECT_EQ(error_of(running.reply), "Deletion cancelled by user");
    // The reply alone would not show this: the command could answer as cancelled while rm carried
    // on at the server.
    EXPECT_TRUE(wait_gone(rm)) << "the remote rm still runs";

    std::size_t left = count_entries(root);
    EXPECT_GT(left, 0u);
    std::this_thread::sleep_for(300ms);  // a while in which an rm still running would remove more
    // The entry whose removal had begun may still go.
    EXPECT_LE(left - count_entries(root), 1u);
}

TEST_F(SftpDeleteTest, ATimedOutFastRemovalStopsAndTheWalkFinishes) {
    auto server = slow_rm_server();
    id_ = connect_private(*server);
    // One second is far less than the 6 seconds the slow rm needs for this tree, so the time limit
    // is sure to end it.
    deletion_timings().fast_rm = 1s;
    fs::path root = make_flat("timed-out", 3, 100);
    std::size_t warned = log_count("Fast rm -rf failed (ExecResult { outcome: TimedOut");
    auto reply = remove_dir(root.string(), ",\"useFastRm\":true");
    ASSERT_TRUE(reply.ok) << reply.error;
    // rm was stopped partway, so an empty place here means the walk removed what remained.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(log_count("Fast rm -rf failed (ExecResult { outcome: TimedOut") - warned, 1u);
    // rm.pid lies beside the deleted tree and not in it, so it can still be read.
    EXPECT_TRUE(wait_gone(slow_rm_pid())) << "the remote rm still runs";
}

TEST_F(SftpDeleteTest, AFailingFastRemovalFallsBackToTheWalkWhichReportsTheFirstStuckEntry) {
    // A folder the SSH user cannot change.
    fs::path root = remote() / "stuck";
    write_text(root / "locked/f", "f");
    give_to_server(root);
    // Has to come after give_to_server, which would otherwise take the folder back. Removing f
    // needs write permission on its folder, which now belongs to root, so both rm and the walk
    // fail on it.
    shell_output("chown -R 0:0 '" + (root / "locked").string() + "'");
    std::size_t warned = log_count("Fast rm -rf failed (ExecResult { outcome: Exited(1)");
    auto reply = remove_dir(root.string(), ",\"useFastRm\":true");
    // The walk's error is the one returned. It names the file inside, because a folder's content
    // has to go before the folder.
    EXPECT_EQ(error_of(reply),
              "Failed to remove remote file '" + (root / "locked/f").string() + "': Permission denied");
    EXPECT_EQ(log_count("Fast rm -rf failed (ExecResult { outcome: Exited(1)") - warned, 1u);
    EXPECT_TRUE(fs::exists(root / "locked/f"));
}

TEST_F(SftpDeleteTest, TheFileCommandRemovesFilesAndLinksItself) {
    write_text(remote() / "one.txt", "1");
    fs::create_symlink(remote() / "outside/keep.txt", remote() / "link.txt");
    give_to_server(remote());
    for (const char* name : {"one.txt", "link.txt"}) {
        // The leading blank must be trimmed. For link.txt only the link may go, and the check of
        // the outside folder below confirms that its target stays.
        std::string path = " " + (remote() / name).string();
        auto reply = call("sftp_remove_remote_file", "{\"sessionId\":" + json_quote(id_) +
                                                         ",\"path\":" + json_quote(path) + ",\"deletionId\":null}");
        EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(remote() / name))) << name;
    }
    expect_outside_intact();
    std::string missing = (remote() / "missing").string();
    EXPECT_EQ(error_of(call("sftp_remove_remote_file",
                            "{\"sessionId\":" + json_quote(id_) + ",\"path\":" + json_quote(missing) + "}")),
              "Failed to remove remote file '" + missing + "': No such file");
    EXPECT_EQ(error_of(call("sftp_remove_remote_file", "{\"sessionId\":\"nope\",\"path\":\"/x\"}")),
              "Session 'nope' not found");
}

}  // namespace
}  // namespace quillora::test
