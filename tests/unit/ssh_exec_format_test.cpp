/*
 * Checks the texts made from the result of a remote command: a one-line escaped form for printing,
 * and a short cause to show when the command did not succeed.
 */
#include <gtest/gtest.h>

#include "ssh/exec.hpp"

namespace quillora {
namespace {

TEST(ExecTextForms, OutcomesAndResults) {
    EXPECT_EQ(to_string(ExecOutcome(ExecExited{0})), "Exited(0)");
    EXPECT_EQ(to_string(ExecOutcome(ExecExited{4294967295u})), "Exited(4294967295)");
    EXPECT_EQ(to_string(ExecOutcome(ExecNoStatus{})), "NoStatus");
    EXPECT_EQ(to_string(ExecOutcome(ExecTimedOut{})), "TimedOut");

    // The row with control characters passes its length, 10, because its text holds a zero byte
    // that would otherwise end the string early.
    struct Case {
        ExecResult result;
        const char* text;
    } cases[] = {
        {{ExecExited{0}, ""}, R"(ExecResult { outcome: Exited(0), output: "" })"},
        {{ExecExited{2}, "say \"hi\"\\\n"}, R"(ExecResult { outcome: Exited(2), output: "say \"hi\"\\\n" })"},
        {{ExecTimedOut{}, std::string("a\tb\rc\0d\x01\x1b\x7f", 10)},
         R"(ExecResult { outcome: TimedOut, output: "a\tb\rc\0d\u{1}\u{1b}\u{7f}" })"},
        // Printable text beyond ASCII stays; C1 controls are escaped like the others.
        {{ExecNoStatus{}, "\xC3\xA9\xEF\xBF\xBD\xC2\x85"},
         "ExecResult { outcome: NoStatus, output: \"\xC3\xA9\xEF\xBF\xBD\\u{85}\" }"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.result), c.text);
    // Formatting a result through fmt has to give the same text as `to_string`.
    EXPECT_EQ(fmt::format("ran: {}", cases[0].result), std::string("ran: ") + cases[0].text);
}

// When the third member is true it decides alone, and both the output and the exit status are
// ignored. Otherwise the trimmed output is the cause. Only when nothing is left of it does the way
// the command ended count, so a blank and a newline with status 2 report the status.
TEST(ExecFailureCause, RefusalThenOutputThenHowItEnded) {
    struct Case {
        ExecResult result;
        const char* cause;
    } cases[] = {
        {{ExecNoStatus{}, "", true}, "the server does not run commands"},
        {{ExecExited{1}, "This service allows sftp connections only.\n", true}, "the server does not run commands"},
        {{ExecExited{1}, "\"du -sb -- '/a'\" not implemented\n", true}, "the server does not run commands"},
        {{ExecExited{1}, " ln: failed to create symbolic link 'x': File exists\n"},
         "ln: failed to create symbolic link 'x': File exists"},
        {{ExecExited{2}, " \n"}, "the command exited with status 2"},
        {{ExecNoStatus{}, ""}, "the command ended without an exit status"},
        {{ExecTimedOut{}, ""}, "the command did not finish in time"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_failure_cause(c.result), c.cause) << to_string(c.result);
    EXPECT_EQ(needs_command_text("Folder size"), "Folder size needs a command: the server does not run commands");
}

}  // namespace
}  // namespace quillora
