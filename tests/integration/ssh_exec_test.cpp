// One-shot remote commands on a connection to the peers' sshd, beside its terminal.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/runtime.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::json_quote;
using test::peer;

// Each test logs in once by password and runs its commands with exec_remote on the runtime's
// worker threads, while the test thread waits on futures. start() launches a command without
// waiting, run() waits for it, and ended() polls the server through run(). remote_ is reached both
// by commands on the server and directly through std::filesystem, so the peer's sshd must share
// this machine's files.
class SshExec : public test::SshFixture {
protected:
    void SetUp() override {
        test::SshFixture::SetUp();
        auto reply = connect_with("{\"type\":\"Password\",\"value\":" + json_quote(peer("SSH_PASS")) + "}");
        ASSERT_TRUE(reply.ok) << reply.error;
        id_ = std::string(json::parse(reply.json).as_string());
        session_ = state_.get_ssh_session_blocking(id_);
        ASSERT_TRUE(session_);
        // This test's own folder on the server, made by the server's user.
        remote_ = fs::path(peer("SSH_HOME")) / ("exec-" + std::to_string(::getpid()));
        // Process ids come round again, and mkdir without -p fails on a folder left by an earlier
        // run with the same id.
        fs::remove_all(remote_);
        ASSERT_EQ(run("mkdir -- " + shell_quote(remote_.string())).outcome, ExecOutcome(ExecExited{0}));
    }

    void TearDown() override {
        // Gives up this test's share of the session first, so that the fixture does not keep it
        // alive while the base class tears down.
        session_.reset();
        fs::remove_all(remote_);
        test::SshFixture::TearDown();
    }

    // Only *session_ goes to the coroutine, not a share of its ownership, so the future should be
    // collected before TearDown resets session_.
    std::future<Result<ExecResult>> start(std::string command, std::chrono::steady_clock::duration timeout = 60s) {
        return asio::co_spawn(Runtime::get().workers(), exec_remote(*session_, std::move(command), timeout),
                              asio::use_future);
    }

    // A channel that fails to open marks the test failed and yields a placeholder result, so
    // callers can go on comparing without checking for an error. The error text is read only when
    // the expectation fails, never from a result that holds a value.
    ExecResult run(std::string command, std::chrono::steady_clock::duration timeout = 60s) {
        auto result = start(std::move(command), timeout).get();
        EXPECT_TRUE(result.has_value()) << result.error();
        return result ? *result : ExecResult{ExecNoStatus{}, "<failed>"};
    }

    // Waits until the process whose id the file holds has ended on the server.
    bool ended(const fs::path& pid_file) {
        // 200 rounds with 50 ms between them give the process at least ten seconds to end. An
        // empty file counts as not written yet.
        for (int i = 0; i < 200; ++i) {
            std::string pid = test::read_text(pid_file);
            if (!pid.empty()) {
                // Signal 0 delivers nothing and only asks whether the process exists. The id is
                // cut at the newline that echo wrote: "1234\n" becomes "1234".
                auto alive = run("kill -0 " + shell_quote(pid.substr(0, pid.find('\n'))) + " 2>/dev/null");
                if (alive.outcome != ExecOutcome(ExecExited{0})) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string id_;
    std::shared_ptr<SshSession> session_;
    fs::path remote_;
};

// The output holds both streams together, in order of arrival; the 0.3 s sleeps keep that order
// certain. The bytes 377 and 376 (octal) each become one U+FFFD. A background child keeps the
// channel open after the shell's exit: with "exit 5" the "late" of a second later still counts,
// and with "exit 4" the 1.5 s deadline cuts the wait for "sleep 8" short, yet the status already
// received wins over ExecTimedOut.
TEST_F(SshExec, OutcomesAndOutput) {
    struct Case {
        const char* name;
        std::string command;
        std::chrono::milliseconds timeout;
        ExecOutcome outcome;
        std::string output;
    } cases[] = {
        {"silent success", "true", 60s, ExecExited{0}, ""},
        {"exit status", "exit 7", 60s, ExecExited{7}, ""},
        {"standard error only", "echo only-err >&2; exit 3", 60s, ExecExited{3}, "only-err\n"},
        {"both streams in arrival order", "echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three", 60s,
         ExecExited{0}, "one\ntwo\nthree\n"},
        {"invalid UTF-8 replaced", "printf 'ok\\377\\376x\\n'", 60s, ExecExited{0}, "ok\xEF\xBF\xBD\xEF\xBF\xBDx\n"},
        {"killed by a signal: no status", "echo dying; kill -9 $$", 60s, ExecNoStatus{}, "dying\n"},
        {"output after the status", "(sleep 1; echo late) & echo early; exit 5", 60s, ExecExited{5}, "early\nlate\n"},
        {"deadline", "echo started; sleep 30", 1500ms, ExecTimedOut{}, "started\n"},
        {"deadline after the status", "sleep 8 & echo parent; exit 4", 1500ms, ExecExited{4}, "parent\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExecResult result = run(c.command, c.timeout);
        EXPECT_EQ(to_string(result.outcome), to_string(c.outcome));
        EXPECT_EQ(result.output, c.output);
    }
}

TEST_F(SshExec, DeadlineClosesTheChannel) {
    // The command lives until writing to its closed channel fails.
    fs::path pid_file = remote_ / "ticker.pid";
    // The shell writes its own id before the first tick, so ended() has something to look for. The
    // loop has no end of its own, so a finished process shows that the channel was closed.
    std::string ticker = "echo $$ > " + shell_quote(pid_file.string()) + "; while :; do echo tick; sleep 0.1; done";
    ExecResult result = run(ticker, 1s);
    EXPECT_EQ(result.outcome, ExecOutcome(ExecTimedOut{}));
    // How many ticks fit into the second varies, so only the first is fixed.
    EXPECT_TRUE(result.output.starts_with("tick\n")) << result.output;
    EXPECT_TRUE(ended(pid_file));
}

TEST_F(SshExec, AbandonedCallReleasesTheChannel) {
    fs::path pid_file = remote_ / "abandoned.pid";
    std::string ticker = "echo $$ > " + shell_quote(pid_file.string()) + "; while :; do echo tick; sleep 0.1; done";
    // The command's own deadline of 600 s is far off, so it is the outer one that drops the call
    // after 1 s. The caller then gets an error instead of an ExecTimedOut result, and the channel
    // must still be closed on that way out.
    auto abandoned = asio::co_spawn(Runtime::get().workers(), with_deadline(exec_remote(*session_, ticker, 600s), 1s),
                                    asio::use_future);
    EXPECT_FALSE(abandoned.get().has_value());
    EXPECT_TRUE(ended(pid_file));
}

TEST_F(SshExec, ManyAtOnceBesideTheTerminal) {
    std::vector<std::future<Result<ExecResult>>> running;
    // The half-second sleep makes the six overlap, and each prints its own number, so output
    // delivered to the wrong call would show.
    for (int i = 0; i < 6; ++i) running.push_back(start("sleep 0.5; echo " + std::to_string(i)));
    // The shell drops the empty quotes and prints "shell-ok", while the terminal's echo of the
    // typed line still reads "she''ll-ok". Finding "shell-ok" in the history therefore proves that
    // the shell ran the line.
    ASSERT_TRUE(call("ssh_write_stdin", "{\"sessionId\":" + json_quote(id_) + ",\"data\":\"echo she''ll-ok\\n\"}").ok);
    for (int i = 0; i < 6; ++i) {
        auto result = running[i].get();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->outcome, ExecOutcome(ExecExited{0}));
        EXPECT_EQ(result->output, std::to_string(i) + "\n");
    }
    EXPECT_TRUE(app_.wait_until([&](const auto&) {
        auto history = call("ssh_get_history", "{\"sessionId\":" + json_quote(id_) + "}");
        return history.ok && history.json.find("shell-ok") != std::string::npos;
    }));
}

TEST_F(SshExec, ChannelsBeyondTheServerLimitFailToOpen) {
    // The peer allows ten sessions per connection, the terminal's among them.
    std::vector<std::future<Result<ExecResult>>> running;
    // Twelve commands and the terminal need thirteen channels where ten are allowed. The
    // three-second sleep holds the opened ones while the rest are tried.
    for (int i = 0; i < 12; ++i) running.push_back(start("sleep 3; echo done"));
    int opened = 0, refused = 0;
    for (auto& r : running) {
        auto result = r.get();
        if (result) {
            ++opened;
            EXPECT_EQ(result->output, "done\n");
        } else {
            ++refused;
            EXPECT_TRUE(result.error().starts_with("Failed to open exec channel: ")) << result.error();
        }
    }
    // The exact split depends on timing, since a late command may take a place that has just come
    // free.
    EXPECT_GE(refused, 1);
    EXPECT_GE(opened, 1);
    // The refused channels leave the connection as it was.
    EXPECT_EQ(run("echo still").output, "still\n");
}

TEST_F(SshExec, QuotedNamesReachTheServerUnchanged) {
    const std::string canary = "pwned-" + std::to_string(::getpid());
    // Each name breaks a different careless quoting: a quote mark, repeated spaces, a leading
    // dash, a command substitution, a newline, and backquotes with a glob, a backslash and double
    // quotes.
    const std::vector<std::string> names{"it's",         "a b  c",        "-rf", "$(touch " + canary + ")",
                                         "line1\nline2", "`id`;*\\ \"x\""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = (remote_ / name).string();
        ExecResult made = run("touch -- " + shell_quote(path) + " && stat -c %n -- " + shell_quote(path));
        EXPECT_EQ(made.outcome, ExecOutcome(ExecExited{0})) << made.output;
        EXPECT_EQ(made.output, path + "\n");
    }
    // The folder is read without a shell, so a name that was split, expanded or shortened shows up
    // as an extra or missing entry.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(remote_)) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, std::set<std::string>(names.begin(), names.end()));
    // An expanded $(touch ...) would have left its file in the directory where commands start, the
    // login's home.
    EXPECT_FALSE(fs::exists(fs::path(peer("SSH_HOME")) / canary));

    // A list of paths, each quoted, after "--".
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back((remote_ / name).string());
    ExecResult removed = run("rm -- " + shell_quote_paths(paths) + " && ls -A -- " + shell_quote(remote_.string()));
    EXPECT_EQ(removed.outcome, ExecOutcome(ExecExited{0})) << removed.output;
    // ls -A lists dot files too, so empty output means that rm received every path whole.
    EXPECT_EQ(removed.output, "");
}

TEST_F(SshExec, ClosedConnectionFailsToOpen) {
    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}").json, "null");
    EXPECT_TRUE(wait_for_ssh_idle(30s));
    // session_ still holds the session object after the disconnect, so the call has to notice the
    // dead connection itself and come back with an error.
    auto result = start("true").get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to open exec channel: connection closed");
}

}  // namespace
}  // namespace quillora
