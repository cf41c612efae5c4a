// The spawn layer every local program goes through, against real programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/local_tools.hpp"

namespace quillora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::TempDir;

// A program that cannot start is recorded as a failure and gives a default ProcessExit, so the
// caller's own checks still run. Without a deadline the run has no time limit.
ProcessExit run_ok(const ProcessSpec& spec, std::optional<std::chrono::steady_clock::duration> deadline = {}) {
    auto ran = run_process(spec, deadline);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful run.
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : ProcessExit{};
}

// For cases that need shell syntax such as $$, redirection or background jobs; run_ok alone
// involves no shell.
ProcessExit run_sh(const std::string& script) { return run_ok({{"sh", "-c", script}, std::nullopt}); }

// Whether a process of ours (or one we started) is still there, as a zombie included.
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// A file that cannot be opened gives an empty text, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RunProcess, PassesEveryArgumentAsItIsWithoutAShell) {
    // A shell would split, expand, unquote or execute most of these, and the empty one could get
    // lost.
    const std::vector<std::string> args{"a b", "it's", "$(touch pwned)", "*", "-n", "", "\"q\"", "tab\there", "é"};
    // printf repeats its format for the remaining arguments, so the output has one line for each
    // of them.
    ProcessSpec spec{{"printf", "%s\\n"}, std::nullopt};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    TempDir dir;
    // A fresh folder, so a file left by the touch argument would be found by the last check.
    spec.working_dir = dir.path;
    ProcessExit ran = run_ok(spec);
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(ran.out, expected);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

TEST(RunProcess, RunsInItsFolderWithStdinEmptyAndNoTerminalOrDescriptorOfOurs) {
    TempDir dir;
    EXPECT_EQ(run_ok({{"pwd"}, dir.path}).out, dir.path.string() + "\n");
    EXPECT_EQ(run_sh("readlink /proc/self/fd/0").out, "/dev/null\n");
    EXPECT_EQ(run_ok({{"cat"}, std::nullopt}).out, "");  // would wait for ever on an inherited terminal

    // Fields after the command name: state, parent, process group, session, terminal.
    ProcessExit stat = run_sh("echo $$; cat /proc/$$/stat");
    std::istringstream lines(stat.out);
    std::string pid, line;
    std::getline(lines, pid);
    std::getline(lines, line);
    // The command name stands in parentheses and may hold blanks or parentheses itself, so parsing
    // starts after the last one. From "41 (sh) S 7 41 41 0" this leaves "S 7 41 41 0".
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state, parent, group, session, terminal;
    fields >> state >> parent >> group >> session >> terminal;
    // The leader of a new session has its own pid as session id and as group id.
    EXPECT_EQ(session, pid) << "a session of its own";
    EXPECT_EQ(group, pid);
    EXPECT_EQ(terminal, "0") << "no controlling terminal";

    // dup does not carry over close-on-exec, so this descriptor reaches the program unless the
    // spawn layer keeps it back.
    int leaked = ::dup(2);  // without close-on-exec
    ASSERT_GE(leaked, 3);
    // $$ is the shell's own pid, so the listing shows what the started program holds.
    ProcessExit fds = run_sh("ls /proc/$$/fd");
    ::close(leaked);
    EXPECT_EQ(fds.out, "0\n1\n2\n");
}

TEST(RunProcess, DrainsBothPipesTogetherAndKeepsHowItEnded) {
    // Each stream far beyond a pipe's buffer: reading one after the other would never end.
    ProcessExit big = run_sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo tail >&2; exit 7");
    EXPECT_EQ(big.out.size(), 2'000'000u);
    // 3,000,000 zero bytes and the 5 bytes of "tail" with its newline.
    EXPECT_EQ(big.err.size(), 3'000'005u);
    EXPECT_TRUE(big.err.ends_with("tail\n"));
    EXPECT_EQ(big.exit_code, 7);
    EXPECT_FALSE(big.succeeded());

    // The shell signals itself, so it ends without an exit code and only the signal is set.
    ProcessExit killed = run_sh("kill -TERM $$");
    EXPECT_FALSE(killed.exit_code.has_value());
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.succeeded());

    EXPECT_TRUE(run_ok({{"true"}, std::nullopt}).succeeded());
}

TEST(RunProcess, DoesNotWaitForADescendantThatKeepsTheOutputOpen) {
    // The background sleep inherits the output pipe, which would not reach its end for 600
    // seconds. The run has to return when the shell itself exits.
    ProcessExit ran = run_sh("sleep 600 & echo $!");
    EXPECT_EQ(ran.exit_code, 0);
    pid_t sleeper = std::stoi(ran.out);
    // Without a deadline the descendant is left alone, so the test has to kill it.
    EXPECT_TRUE(process_exists(sleeper));
    ::kill(sleeper, SIGKILL);
}

TEST(RunProcess, ADeadlineEndsTheProgramAndWhatItStarted) {
    // "wait" holds the shell past the 300 ms. The sleeper's pid, printed before the deadline, must
    // survive in the output for the check below.
    ProcessExit ran = run_ok({{"sh", "-c", "sleep 600 & echo $!; wait"}, std::nullopt}, 300ms);
    EXPECT_TRUE(ran.timed_out);
    EXPECT_FALSE(ran.succeeded());
    EXPECT_EQ(ran.signal, SIGKILL);
    pid_t sleeper = std::stoi(ran.out);
    // Signal 0 sends nothing and only asks whether the process exists. A killed process still
    // counts until its parent reaps it, hence the polling.
    EXPECT_TRUE(eventually([&] { return ::kill(sleeper, 0) != 0; })) << "the whole process group was killed";

    ProcessExit quick = run_ok({{"echo", "in time"}, std::nullopt}, 60s);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.out, "in time\n");
}

TEST(RunProcess, AProgramThatCannotStartFailsWithTheSystemsText) {
    TempDir dir;
    const fs::path not_executable = dir.path / "data";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    // The content would make a script, but without an execute bit the system refuses to run it.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        ProcessSpec spec;
        std::string error;
    } cases[] = {
        {{{"quillora-no-such-program"}, std::nullopt}, "No such file or directory"},
        {{{not_executable.string()}, std::nullopt}, "Permission denied"},
        {{{"true"}, fs::path("/nonexistent-folder")}, "No such file or directory"},
        {{{"true"}, fs::path("/etc/hostname")}, "Not a directory"},
        {{{}, std::nullopt}, "No such file or directory"},
    };
    // The cases cover the program and the folder separately: a missing folder gives the same text
    // as a missing program, and an empty argv is an error like the others.
    for (const auto& c : cases) {
        auto ran = run_process(c.spec);
        // One case has no argv[0] to print.
        ASSERT_FALSE(ran) << (c.spec.argv.empty() ? "" : c.spec.argv[0]);
        EXPECT_EQ(ran.error(), c.error);
    }
}

// What we set for our own window (GL and web-engine switches) is not handed to the programs the
// user opens; what the user set reaches them as it was.
TEST(RunProcess, TheProgramGetsTheUsersEnvironmentWithoutOurOwnSettings) {
    ::unsetenv("QUILLORA_TEST_OURS");
    ::setenv("QUILLORA_TEST_USERS", "mine", 1);
    // The first variable is unset and takes our value; the second already has the user's value,
    // which the next call must leave alone.
    set_own_environment("QUILLORA_TEST_OURS", "1");
    set_own_environment("QUILLORA_TEST_USERS", "ours");
    EXPECT_STREQ(::getenv("QUILLORA_TEST_OURS"), "1");
    EXPECT_STREQ(::getenv("QUILLORA_TEST_USERS"), "mine");

    // The leading newline lets a variable on the first line be found as "\nNAME=" too, and keeps
    // longer names with the same ending from matching.
    const std::string lines = "\n" + run_ok({{"env"}, std::nullopt}).out;
    EXPECT_EQ(lines.find("QUILLORA_TEST_OURS"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\nQUILLORA_TEST_USERS=mine\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\nPATH="), std::string::npos) << lines;
    ::unsetenv("QUILLORA_TEST_OURS");
    ::unsetenv("QUILLORA_TEST_USERS");
}

TEST(StartDetached, ReturnsAtOnceWithStdioClosedAndLeavesNoZombie) {
    TempDir dir;
    // Two files form a handshake: the script creates the report once it runs, then loops until the
    // test creates the release file.
    const fs::path release = dir.path / "release";
    const fs::path report = dir.path / "report";
    // Waits for the test to let it go, so the start cannot have waited for its end.
    // Read before the shell redirects anything of its own.
    const std::string script = "r=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$r\" > '" +
                               report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" + report.string() +
                               "'; while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; exit 3";
    auto started = start_detached({{"sh", "-c", script}, std::nullopt});
    ASSERT_TRUE(started) << started.error();
    // The script writes under another name and then renames, so the report is complete as soon as
    // it exists.
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
    EXPECT_EQ(read_file(report), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_TRUE(process_exists(*started)) << "still running: the start did not wait for it";
    std::ofstream(release.string()).close();
    // process_exists counts zombies as well, so a false answer means that the ended process was
    // also reaped.
    EXPECT_TRUE(eventually([&] { return !process_exists(*started); })) << "reaped, not left a zombie";

    auto missing = start_detached({{"quillora-no-such-program"}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace quillora::platform
