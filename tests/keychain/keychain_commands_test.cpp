// The ten profile and vault commands through the dispatcher, and the credential store seen from
// more than one process. Runs inside with-keyring.sh.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "keychain/credentials.hpp"
#include "keychain/profiles.hpp"
#include "keychain/store_task.hpp"
#include "platform/folders.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// A second process: this binary run again with QUILLORA_KEYCHAIN_CHILD set does one credential
// or profile operation, prints its outcome and exits before any test runs.
const bool child_done = [] {
    // Runs during static initialization, so a child never reaches main. With the variable unset
    // the lambda returns false and the test binary carries on as usual.
    const char* action = std::getenv("QUILLORA_KEYCHAIN_CHILD");
    if (!action) return false;
    std::string a = action;
    std::string out;
    // Keeps three outcomes apart in one line of text: a failure, no entry, and an entry. An empty
    // secret prints "value:" and so can't be confused with "none".
    auto show = [](const Result<std::optional<std::string>>& r) {
        if (!r) return "error:" + r.error();
        return *r ? "value:" + **r : std::string("none");
    };
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (a.rfind("read:", 0) == 0) {
        out = show(keychain::keychain_read_secret(a.substr(5)));
    } else if (a.rfind("store:", 0) == 0) {
        // The search starts after "store:", so the first colon found ends the id and the secret
        // may hold colons itself. For "store:cross:second ü" the colon is at 11, the id is the 5
        // characters from 6, and the secret starts at 12.
        auto colon = a.find(':', 6);
        auto stored = keychain::keychain_store_secret(a.substr(6, colon - 6), a.substr(colon + 1));
        out = stored ? "ok" : "error:" + stored.error();
    } else if (a.rfind("save:", 0) == 0) {
        // An override made in the parent is lost at exec, so the folder has to come through the
        // environment. A "save:" action needs QUILLORA_CHILD_DATA to be set.
        platform::set_data_dir_override(std::getenv("QUILLORA_CHILD_DATA"));
        keychain::SavedConnectionProfile p;
        p.id = a.substr(5);
        p.host = "h";
        p.username = "u";
        auto saved = keychain::save_profile(p, std::string("pw"));
        out = saved ? "ok" : "error:" + saved.error();
    }
    // The flush is required because _Exit doesn't flush streams; without it the parent could read
    // an empty answer.
    std::cout << out << std::flush;
    std::_Exit(0);
}();

// Returns whatever the child wrote to standard output. The exit status isn't part of the result,
// so an action that matches no prefix gives an empty string.
std::string run_child(const std::string& action, std::vector<std::string> extra_env = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::setenv("QUILLORA_KEYCHAIN_CHILD", action.c_str(), 1);
        // putenv keeps the pointer instead of copying, which works because extra_env outlives the
        // exec. Each entry must have the form NAME=value and replaces an inherited variable of
        // that name.
        for (const auto& kv : extra_env) ::putenv(const_cast<char*>(kv.c_str()));
        ::execl("/proc/self/exe", "child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // End of file arrives only when every write end is closed, hence the parent closes its own
    // copy first.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
    // The wait also keeps it from staying a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

struct CommandsTest : ::testing::Test {
    AppState state;
    testing::RecordingApp app;
    fs::path dir;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a literal.
        char pattern[] = "/tmp/quillora-cmd-XXXXXX";
        dir = ::mkdtemp(pattern);
        platform::set_data_dir_override(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    CommandReply call(std::string_view name, std::string_view args = "{}") { return invoke(state, app, name, args); }
};

// Compared as exact text, so key order and the lack of spaces count. The request below leaves out
// protocol, port and auth_type, so sftp, 22 and Password are the defaults being checked.
constexpr const char* kProfileJson =
    R"({"id":"p1","name":"Box","group":null,"protocol":"sftp","host":"h","port":22,"username":"u",)"
    R"("auth_type":"Password","key_path":null,"has_saved_secret":false,"default_remote_path":null,)"
    R"("allow_invalid_certs":false,"created_at":5})";

TEST_F(CommandsTest, ProfilesTravelAsCompactRecordsWithTheirKeysInOrder) {
    // Keys in another order and one unknown key: the reply has the thirteen in their own order.
    auto saved =
        call("keychain_save_profile",
             R"({"profile":{"created_at":5,"username":"u","host":"h","name":"Box","id":"p1","zzz":1},"secret":null})");
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.json, kProfileJson);

    auto listed = call("keychain_list_profiles");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.json, std::string("[") + kProfileJson + "]");

    // The new name is trimmed: " Server " is stored as "Server".
    auto renamed = call("keychain_rename_profile", R"({"id":"p1","newName":" Server "})");
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_NE(renamed.json.find(R"("name":"Server")"), std::string::npos);

    EXPECT_EQ(call("keychain_rename_group", R"({"oldName":"none","newName":"x"})").json, "0");
    // Two profiles go in but the count is 1, because the host of p3 is only a space. That entry is
    // skipped without failing the import.
    auto imported =
        call("keychain_import_profiles",
             R"({"profiles":[{"id":"p2","host":"h2","username":"v"},{"id":"p3","host":" ","username":"w"}],)"
             R"("replaceExisting":false})");
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_EQ(imported.json, "1");
    EXPECT_EQ(call("keychain_delete_profile", R"({"id":"p1"})").json, "null");

    auto missing = call("keychain_rename_profile", R"({"id":"x","newName":"n"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Profile not found: x");
}

// Two kinds of failure are covered: a missing top-level key, and a bad field inside a value that
// is present. Port 70000 is over the u16 limit of 65535.
TEST_F(CommandsTest, ArgumentErrorsComeFromTheReaderBeforeAnythingRuns) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    } cases[] = {
        {"keychain_delete_profile", "{}",
         "invalid args `id` for command `keychain_delete_profile`: command keychain_delete_profile missing required "
         "key id"},
        {"keychain_save_profile", R"({"profile":{"id":"a","host":"h"}})",
         "invalid args `profile` for command `keychain_save_profile`: missing field `username`"},
        {"keychain_save_profile", R"({"profile":{"id":"a","host":"h","username":"u","port":70000}})",
         "invalid args `profile` for command `keychain_save_profile`: invalid value: integer `70000`, expected u16"},
        {"keychain_import_profiles",
         R"({"profiles":[{"id":"a","host":"h","username":"u"},{"id":"b"}],"replaceExisting":true})",
         "invalid args `profiles` for command `keychain_import_profiles`: missing field `host`"},
        {"vault_save_file", "{}",
         "invalid args `content` for command `vault_save_file`: command vault_save_file missing required key content"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.error, c.error);
    }
    // The import case had a valid first entry, so an empty list here also shows that one bad entry
    // keeps the whole batch out.
    EXPECT_EQ(call("keychain_list_profiles").json, "[]");
    EXPECT_FALSE(fs::exists(dir / "saved_connections.json"));
}

TEST_F(CommandsTest, SecretsAndTheVaultThroughTheCommands) {
    auto saved =
        call("keychain_save_profile", R"({"profile":{"id":"s1","host":"h","username":"u"},"secret":"top \"secret\""})");
    ASSERT_TRUE(saved.ok) << saved.error;
    // The request doesn't send has_saved_secret; storing a secret turns it on in the reply.
    EXPECT_NE(saved.json.find(R"("has_saved_secret":true)"), std::string::npos);
    EXPECT_EQ(call("keychain_get_secret", R"({"id":"s1"})").json, R"("top \"secret\"")");
    // An unknown id is answered with null, not with an error.
    EXPECT_EQ(call("keychain_get_secret", R"({"id":"never"})").json, "null");

    // A vault that doesn't exist loads as null, while one saved with empty content loads as "".
    // The content comes back as a JSON string, even when it is itself JSON.
    EXPECT_EQ(call("vault_load_file").json, "null");
    EXPECT_EQ(call("vault_save_file", R"({"content":""})").json, "null");
    EXPECT_EQ(call("vault_load_file").json, R"("")");
    EXPECT_EQ(call("vault_save_file", R"({"content":"{\"version\":1}"})").json, "null");
    EXPECT_EQ(call("vault_load_file").json, R"("{\"version\":1}")");
    EXPECT_EQ(call("vault_delete_file").json, "null");
    EXPECT_EQ(call("vault_load_file").json, "null");
}

TEST_F(CommandsTest, AWorkerThatThrowsAnswersTheWorkerFailureText) {
    add_test_command_spec({"test_keychain_throwing_worker", {}});
    register_command("test_keychain_throwing_worker", [](CommandContext, CommandArgs) -> awaitable<Result<Reply>> {
        // The lambda needs its explicit return type, since a body that only throws would be
        // deduced as void. The exception has to come back as a failed Result holding the worker
        // prefix and the what() text.
        auto outcome = co_await keychain::run_store_task(
            keychain::kKeychainWorkerFailed, []() -> Result<int> { throw std::runtime_error("disk on fire"); });
        if (!outcome) co_return fail(outcome.error());
        co_return Reply::value(*outcome);
    });
    auto reply = call("test_keychain_throwing_worker");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Keychain worker task failed: disk on fire");
}

TEST(CredentialStore, EntriesAreSharedBetweenProcessesAndAddressedById) {
    ASSERT_TRUE(keychain::keychain_store_secret("cross", "first"));
    EXPECT_EQ(run_child("read:cross"), "value:first");
    EXPECT_EQ(run_child("store:cross:second ü"), "ok");
    EXPECT_EQ(keychain::keychain_read_secret("cross").value(), "second ü");
    // An id that merely begins with a stored one must not match.
    EXPECT_EQ(run_child("read:cross2"), "none");

    // Storing an empty secret keeps an entry and doesn't delete it.
    ASSERT_TRUE(keychain::keychain_store_secret("cross", ""));
    EXPECT_EQ(keychain::keychain_read_secret("cross").value(), std::optional<std::string>(""));
    ASSERT_TRUE(keychain::keychain_delete_secret("cross"));
    // Deleting an entry that is already gone still succeeds.
    ASSERT_TRUE(keychain::keychain_delete_secret("cross"));
    EXPECT_EQ(run_child("read:cross"), "none");
}

TEST(CredentialStore, WithoutASecretServiceEveryCallFailsAndNothingIsWritten) {
    char pattern[] = "/tmp/quillora-nokeyring-XXXXXX";
    fs::path data = ::mkdtemp(pattern);
    // The bus address names a socket that was never created, so connecting fails with "No such
    // file or directory". Only the children get it; this process keeps its own session bus.
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (data / "no-bus").string(),
                                    "QUILLORA_CHILD_DATA=" + data.string()};
    const std::string expected = "Keyring error: Could not connect: No such file or directory";
    EXPECT_EQ(run_child("read:any", env), "error:" + expected);
    EXPECT_EQ(run_child("store:any:pw", env), "error:" + expected);
    // The profile comes with a password, so a failing keyring must stop the save before the
    // profile file is written.
    EXPECT_EQ(run_child("save:p", env), "error:" + expected);
    EXPECT_FALSE(fs::exists(data / "saved_connections.json"));
    // Listing the whole folder also catches files under other names, such as a temporary one left
    // by a save that was given up.
    std::vector<fs::path> left;
    for (auto& e : fs::recursive_directory_iterator(data)) left.push_back(e.path());
    EXPECT_TRUE(left.empty());
    fs::remove_all(data);
}

}  // namespace
}  // namespace quillora
