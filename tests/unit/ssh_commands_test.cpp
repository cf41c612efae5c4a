#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillora
