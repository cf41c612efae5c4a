/*
 * Sends commands by name, with JSON arguments, through the dispatcher and checks the replies, down
 * to the exact error texts. Tests that need one reply at a time use the fixture's `call`, which
 * returns what `invoke` answers; the test of overlapping tasks hands invoke_handler a CommandCall
 * with a callback instead. Three test commands are added during static initialization, so they
 * exist before any test runs, and they must not show up in command_table(), whose size is checked.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

using testing::RecordingApp;

// GoogleTest builds a new fixture for each test, so cancelled transfers and recorded exit requests
// do not carry over from one to the next. Commands registered below are shared by the whole
// program and do.
struct DispatcherTest : ::testing::Test {
    AppState state;
    RecordingApp app;
    CommandReply call(std::string_view name, std::string_view args = "{}") { return invoke(state, app, name, args); }
};

TEST_F(DispatcherTest, TableHoldsTheNinetyFourCommandsAndFiveRunInPlace) {
    std::set<std::string_view> names;
    std::set<std::string_view> in_place;
    for (const auto& spec : command_table()) {
        names.insert(spec.name);
        if (spec.runs_inline) in_place.insert(spec.name);
    }
    // Both counts are needed: with one name entered twice, the table would still hold 94 entries
    // but the set only 93 names.
    EXPECT_EQ(names.size(), 94u);
    EXPECT_EQ(command_table().size(), 94u);
    EXPECT_EQ(in_place, (std::set<std::string_view>{"exit_app", "sftp_cancel_transfer", "sftp_cancel_all_transfers",
                                                    "sftp_reset_cancel_transfers", "app_cancel_update_download"}));
}

TEST_F(DispatcherTest, NamesMatchExactly) {
    for (std::string_view name : {"Exit_app", "exit_app ", " exit_app", "EXIT_APP", ""}) {
        CommandReply reply = call(name);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.error, fmt::format("Command {} not found", name));
    }
    // Shows that no near miss reached the body of exit_app, which would have left a request here.
    EXPECT_TRUE(app.exit_requests().empty());
}

TEST_F(DispatcherTest, ArgumentErrorsCarryTheExactTextAndChangeNothing) {
    // An absent key and a null are different errors for a required argument: the first is a
    // missing key, the second a wrong type.
    struct Case {
        const char* args;
        std::string error;
    } cases[] = {
        {"{}",
         "invalid args `transferId` for command `sftp_cancel_transfer`: command sftp_cancel_transfer "
         "missing required key transferId"},
        {R"({"transferId":42})",
         "invalid args `transferId` for command `sftp_cancel_transfer`: invalid type: "
         "integer `42`, expected a string"},
        {R"({"transferId":null})",
         "invalid args `transferId` for command `sftp_cancel_transfer`: invalid type: "
         "null, expected a string"},
    };
    for (const auto& c : cases) {
        CommandReply reply = call("sftp_cancel_transfer", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error) << c.args;
    }
    // A bytes payload has no keys to search, so the error still names the argument that was looked
    // for.
    CommandReply raw = invoke(state, app, "sftp_cancel_transfer", Payload(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(raw.error,
              "invalid args `transferId` for command `sftp_cancel_transfer`: command sftp_cancel_transfer "
              "expected a value for key transferId but the IPC call used a bytes payload");
    // The set alone would not reveal a cancel-all, which also marks ids that were never named, so
    // the question is asked for an id too.
    EXPECT_TRUE(state.cancelled_transfers.value.empty());
    EXPECT_FALSE(state.is_transfer_cancelled("t-1"));
}

TEST_F(DispatcherTest, TheFirstFailingArgumentInDeclarationOrderDecides) {
    // Three things are wrong at once: `recursive` is text, `permissions` is negative and `path` is
    // absent. `path` must be the one reported, although the JSON lists the other two first.
    CommandReply reply = call("sftp_set_permissions", R"({"recursive":"yes","permissions":-1,"sessionId":"s"})");
    EXPECT_EQ(reply.error,
              "invalid args `path` for command `sftp_set_permissions`: command sftp_set_permissions "
              "missing required key path");
    // 4294967296 is 2^32, one past the largest u32.
    reply = call("sftp_set_permissions", R"({"sessionId":"s","path":"/x","permissions":4294967296,"recursive":true})");
    EXPECT_EQ(reply.error,
              "invalid args `permissions` for command `sftp_set_permissions`: invalid value: integer "
              "`4294967296`, expected u32");
    reply = call("ftp_connect", R"({"host":"h","port":70000,"username":"u","secure":false})");
    EXPECT_EQ(reply.error,
              "invalid args `port` for command `ftp_connect`: invalid value: integer `70000`, expected u16");
    // The first element passes and the second is one past the largest u8; the message quotes the
    // element, not the list.
    reply = call("ssh_write_stdin_bytes", R"({"sessionId":"s","data":[1,256]})");
    EXPECT_EQ(reply.error,
              "invalid args `data` for command `ssh_write_stdin_bytes`: invalid value: integer `256`, "
              "expected u8");
}

TEST_F(DispatcherTest, InPlaceCommandsChangeTheCancellationState) {
    EXPECT_TRUE(call("sftp_cancel_transfer", R"({"transferId":"t-1","extra":[1]})").ok);
    EXPECT_TRUE(state.is_transfer_cancelled("t-1"));
    CommandReply all = call("sftp_cancel_all_transfers");
    EXPECT_TRUE(all.ok);
    EXPECT_EQ(all.json, "null");
    // t-2 was never cancelled by name, so this holds only through the cancel-all; the reset must
    // then undo both kinds.
    EXPECT_TRUE(state.is_transfer_cancelled("t-2"));
    EXPECT_TRUE(call("sftp_reset_cancel_transfers").ok);
    EXPECT_FALSE(state.is_transfer_cancelled("t-1"));
    EXPECT_FALSE(state.is_transfer_cancelled("t-2"));
}

TEST_F(DispatcherTest, ExitAppAnswersNullAndAsksForExitCodeZero) {
    CommandReply reply = call("exit_app");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

// Test-only commands: one slow, one fast, one with an optional argument.
const bool test_commands = [] {
    add_test_command_spec({"test_slow", {{"delayMs", ArgType::U64}}});
    add_test_command_spec({"test_echo", {{"value", ArgType::Text, true}}});
    // Gets a spec but no register_command, so that a call passes the argument checks and meets the
    // "not implemented yet" answer.
    add_test_command_spec({"test_no_body", {}});
    register_command("test_slow", [](CommandContext, CommandArgs args) -> awaitable<Result<Reply>> {
        co_await sleep_for(std::chrono::milliseconds(args.u64("delayMs")));  // slow on purpose: its work
        co_return Reply::value(args.u64("delayMs"));
    });
    register_command("test_echo", [](CommandContext, CommandArgs args) -> awaitable<Result<Reply>> {
        auto v = args.opt_text("value");
        // The text "fail" picks the error path, so one command serves for both outcomes.
        if (v && *v == "fail") co_return fail("it failed");
        co_return Reply::value(v);
    });
    // The value itself carries nothing; initializing a constant is what makes the lambda run.
    return true;
}();

TEST_F(DispatcherTest, TasksAnswerInTheOrderTheyFinish) {
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> both;
    std::atomic<int> left{2};
    auto start = [&](const char* delay) {
        // The doubled braces are fmt's escape for single ones, so "300" gives {"delayMs":300}. The
        // callback holds references to this test's locals, which is why the test must wait for
        // both replies before it returns.
        CommandCall c{"test_slow", json::parse(fmt::format(R"({{"delayMs":{}}})", delay)), &state, &app,
                      [&](CommandReply r) {
                          {
                              std::lock_guard g(m);
                              order.push_back(r.json);
                          }
                          // Counts down after the push, so whichever reply brings 2 to 0 finds
                          // both entries in `order` before it releases the waiting test.
                          if (--left == 0) both.set_value();
                      }};
        EXPECT_TRUE(invoke_handler(std::move(c)));
    };
    // The slower task starts first, so the expected order cannot come from the order of starting.
    start("300");
    start("10");
    both.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"10", "300"}));
}

TEST_F(DispatcherTest, OptionalArgumentsReadNullAndAbsenceAlike) {
    EXPECT_EQ(call("test_echo", "{}").json, "null");
    EXPECT_EQ(call("test_echo", R"({"value":null})").json, "null");
    EXPECT_EQ(call("test_echo", R"({"value":"x","other":1})").json, "\"x\"");
    CommandReply failed = call("test_echo", R"({"value":"fail"})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "it failed");
    EXPECT_EQ(call("test_no_body").error, "Command 'test_no_body' is not implemented yet");
}

TEST_F(DispatcherTest, ByteListRepliesAreJsonArrays) {
    // The values sit on both sides of each change in digit count, 9 and 10, 99 and 100, and at
    // both ends of a byte.
    std::vector<std::uint8_t> bytes{0, 9, 10, 99, 100, 255};
    EXPECT_EQ(byte_list_json(bytes), "[0,9,10,99,100,255]");
    EXPECT_EQ(byte_list_json({}), "[]");
}

// Every command of the table has a body of its own: none answers "not implemented".
TEST_F(DispatcherTest, EveryCommandHasABody) {
    // ADD_FAILURE does not stop the test, so one run names each command that lacks a body. The
    // list must leave out test_no_body, which has none on purpose.
    for (const auto& name : unimplemented_commands()) ADD_FAILURE() << "command without a body: " << name;
}

}  // namespace
}  // namespace quillora
