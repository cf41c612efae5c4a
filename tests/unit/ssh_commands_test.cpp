#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/dispatcher.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

CommandReply call(AppState& state, AppHandle& app, std::string_view name, std::string_view args) {
    return invoke(state, app, name, args);
}

TEST(SshCommands, UnreadableConfigFailsBeforeAnythingIsTried) {
    AppState state;
    testing::RecordingApp app;
    auto reply = call(state, app, "ssh_connect", R"({"config":{"username":"u","auth":{"type":"File","value":1}}})");
    EXPECT_EQ(reply.error,
              "invalid args `config` for command `ssh_connect`: unknown variant `File`, expected one of `Password`, "
              "`KeyFile`, `Agent`");
    reply = call(state, app, "ssh_connect", R"({"config":{"username":"u","auth":{"type":"Agent"}}})");
    EXPECT_EQ(reply.error, "invalid args `config` for command `ssh_connect`: missing field `host`");
    EXPECT_TRUE(app.events().empty());
}

TEST(SshCommands, WithoutASession) {
    AppState state;
    testing::RecordingApp app;
    struct Case {
        const char* command;
        const char* args;
        bool ok;
        const char* answer;  // the JSON value, or the error text
    };
    const Case cases[] = {
        {"ssh_write_stdin", R"({"sessionId":"nope","data":"x"})", false, "Session 'nope' not found"},
        {"ssh_write_stdin_bytes", R"({"sessionId":"nope","data":[1,2]})", false, "Session 'nope' not found"},
        {"ssh_resize_pty", R"({"sessionId":"nope","cols":1,"rows":1})", false, "Session 'nope' not found"},
        {"ssh_get_history", R"({"sessionId":"nope"})", false, "Session 'nope' not found"},
        {"ssh_attach_stdout", R"({"sessionId":"nope","onData":{"__channel":1}})", false, "Session 'nope' not found"},
        {"ssh_disconnect", R"({"sessionId":"nope"})", true, "null"},
        {"ssh_list_sessions", "{}", true, "[]"},
        {"ssh_host_key_respond", R"({"requestId":"never-asked","accept":true})", true, "false"},
    };
    for (const auto& c : cases) {
        auto reply = call(state, app, c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.command;
        EXPECT_EQ(c.ok ? reply.json : reply.error, c.answer) << c.command;
    }
}

// Disconnects wait for the FTP session map while something holds it. Waiting must leave the
// runtime's workers free: with more disconnects than workers, a command that needs no such lock
// is still answered meanwhile, and every disconnect is once the map is free again.
TEST(SshCommands, DisconnectsWaitingForTheFtpMapLeaveTheWorkersFree) {
    AppState state;
    testing::RecordingApp app;
    std::mutex mutex;
    std::condition_variable answered;
    int disconnects = 0;
    state.ftp_sessions.lock.lock_blocking();
    for (int i = 0; i < 16; ++i) {
        CommandCall call{"ssh_disconnect", Payload(json::parse(R"({"sessionId":"ftp-held"})")), &state, &app,
                         [&](CommandReply) {
                             std::lock_guard guard(mutex);
                             ++disconnects;
                             answered.notify_all();
                         }};
        ASSERT_TRUE(invoke_handler(std::move(call)));
    }
    auto probe =
        std::async(std::launch::async, [&] { return call(state, app, "ssh_get_history", R"({"sessionId":"nope"})"); });
    // Far beyond what an idle runtime takes; a runtime whose workers all wait never gets there.
    const bool probe_answered = probe.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(probe_answered) << "every worker waited for the FTP map";
    state.ftp_sessions.lock.unlock();
    EXPECT_EQ(probe.get().error, "Session 'nope' not found");
    std::unique_lock guard(mutex);
    EXPECT_TRUE(answered.wait_for(guard, std::chrono::seconds(30), [&] { return disconnects == 16; }));
}

}  // namespace
}  // namespace quillora
