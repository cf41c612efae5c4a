/*
 * Checks the store of accepted server keys and the question put to the user when a key is new or
 * has changed. The store tests write, damage and reread known_hosts.json in a temporary data
 * folder chosen through an override. The question tests run the key check on the runtime's workers
 * while the test thread plays the user: it waits for the prompt event, answers by request id and
 * then reads the verdict from a future. Both groups share the folder, so an accepted key can be
 * looked up in the store afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "commands/sinks.hpp"
#include "platform/folders.hpp"
#include "ssh/client.hpp"
#include "ssh/timings.hpp"
#include "support/private_file_checks.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

class KnownHosts : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name make the folder distinct. It is still removed first,
        // since a run that was cut short may have left files under the same name.
        dir_ = fs::temp_directory_path() / ("quillora-known-hosts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::set_data_dir_override(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / "known_hosts.json"; }
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A store that cannot be reached is recorded as a test failure, and the caller then gets a
    // default lookup so that the test can go on.
    HostKeyLookup lookup(const std::string& key, const std::string& algorithm, const std::string& fingerprint) {
        auto result = check_known_host(key, algorithm, fingerprint);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? *result : HostKeyLookup{};
    }

    fs::path dir_;
};

// Lower-casing reaches beyond ASCII, so `ÄRGER` becomes `ärger`. The port is part of the key,
// which makes two servers on one host separate entries.
TEST_F(KnownHosts, StoreKeyIsTrimmedLowerCaseHostAndPort) {
    EXPECT_EQ(known_host_key("  Example.COM ", 22), "example.com:22");
    EXPECT_EQ(known_host_key("ÄRGER.example", 2222), "ärger.example:2222");
    EXPECT_NE(known_host_key("h", 22), known_host_key("h", 2222));
}

// Hosts are sorted by key, so `a.example` comes first although it was added second. Keys under one
// host stay in the order they were added, with ssh-rsa before ssh-ed25519.
TEST_F(KnownHosts, WrittenFormIsIndentedAndOrdered) {
    ASSERT_TRUE(add_known_host("b.example:22", "ssh-ed25519", "SHA256:b"));
    ASSERT_TRUE(add_known_host("a.example:22", "ssh-rsa", "SHA256:a1"));
    ASSERT_TRUE(add_known_host("a.example:22", "ssh-ed25519", "SHA256:a2"));
    EXPECT_EQ(read(file()),
              "{\n"
              "  \"hosts\": {\n"
              "    \"a.example:22\": [\n"
              "      {\n"
              "        \"algorithm\": \"ssh-rsa\",\n"
              "        \"fingerprint\": \"SHA256:a1\"\n"
              "      },\n"
              "      {\n"
              "        \"algorithm\": \"ssh-ed25519\",\n"
              "        \"fingerprint\": \"SHA256:a2\"\n"
              "      }\n"
              "    ],\n"
              "    \"b.example:22\": [\n"
              "      {\n"
              "        \"algorithm\": \"ssh-ed25519\",\n"
              "        \"fingerprint\": \"SHA256:b\"\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
    // The temporary file must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(dir_ / "known_hosts.json.tmp"));
    EXPECT_EQ(serialize_known_hosts({}), "{\n  \"hosts\": {}\n}");
}

TEST_F(KnownHosts, LookupMatchesPerAlgorithm) {
    ASSERT_TRUE(add_known_host("h:22", "ssh-rsa", "SHA256:rsa"));
    EXPECT_EQ(lookup("h:22", "ssh-rsa", "SHA256:rsa").kind, HostKeyLookup::Kind::Match);
    // Another algorithm is a new key, not a changed one.
    EXPECT_EQ(lookup("h:22", "ssh-ed25519", "SHA256:ed").kind, HostKeyLookup::Kind::Unknown);
    // The same algorithm with a different fingerprint is a change, and the lookup returns the
    // stored fingerprint so that both can be shown.
    auto changed = lookup("h:22", "ssh-rsa", "SHA256:other");
    EXPECT_EQ(changed.kind, HostKeyLookup::Kind::Changed);
    EXPECT_EQ(changed.stored_fingerprint, "SHA256:rsa");
    EXPECT_EQ(lookup("h:2222", "ssh-rsa", "SHA256:rsa").kind, HostKeyLookup::Kind::Unknown);

    // Accepting a changed key replaces it and moves it to the end of the list.
    ASSERT_TRUE(add_known_host("h:22", "ssh-ed25519", "SHA256:ed"));
    // The list goes from rsa, ed25519 to ed25519, rsa: the old rsa entry is dropped and the new
    // one appended, so the size stays 2.
    ASSERT_TRUE(add_known_host("h:22", "ssh-rsa", "SHA256:new"));
    auto hosts = load_known_hosts(file()).hosts;
    ASSERT_EQ(hosts["h:22"].size(), 2u);
    EXPECT_EQ(hosts["h:22"][0].algorithm, "ssh-ed25519");
    EXPECT_EQ(hosts["h:22"][1].fingerprint, "SHA256:new");
}

// One unusable entry, such as a key without a fingerprint or one that is not UTF-8, empties the
// whole result, as does text after the closing brace. The lookup then answers Unknown instead of
// failing.
TEST_F(KnownHosts, UnusableFilesHoldNoKeys) {
    const char* forms[] = {"",
                           "{}",
                           "not json",
                           "{\"hosts\":{\"h:22\":[{\"algorithm\":\"ssh-rsa\"}]}}",
                           "{\"hosts\":{}} trailing",
                           "{\"hosts\":{\"h:22\":[{\"algorithm\":\"ssh-rsa\",\"fingerprint\":\"\xff\"}]}}"};
    for (const char* form : forms) {
        write(form);
        EXPECT_TRUE(load_known_hosts(file()).hosts.empty()) << form;
        EXPECT_EQ(lookup("h:22", "ssh-rsa", "SHA256:x").kind, HostKeyLookup::Kind::Unknown) << form;
    }
    // Unknown fields and another order of the fields do not make a file unreadable.
    write(R"({"other": 1, "hosts": {"h:22": [{"fingerprint": "f", "algorithm": "a", "x": 2}]}})");
    auto readable = load_known_hosts(file());
    EXPECT_FALSE(readable.unreadable);
    EXPECT_EQ(readable.hosts["h:22"][0].fingerprint, "f");
}

// Adding a key to a store that cannot be read must not destroy what was there. The old file is
// renamed to the first free name: `.bak`, then `.bak.1`, `.bak.2` and `.bak.3` as this test goes
// on.
TEST_F(KnownHosts, CorruptFileIsMovedAsideBeforeANewOneIsWritten) {
    const std::string corrupt = R"({"hosts":{"old:22":[{"algorithm":"ssh-rsa","fingerprint":"SHA256:kept"}]}, oops)";
    write(corrupt);
    ASSERT_TRUE(add_known_host("h:22", "ssh-ed25519", "SHA256:new"));
    EXPECT_EQ(read(dir_ / "known_hosts.json.bak"), corrupt);
    EXPECT_EQ(lookup("h:22", "ssh-ed25519", "SHA256:new").kind, HostKeyLookup::Kind::Match);

    // A second corrupt file does not replace the first one kept.
    write("garbage");
    ASSERT_TRUE(add_known_host("h:22", "ssh-rsa", "SHA256:r"));
    EXPECT_EQ(read(dir_ / "known_hosts.json.bak"), corrupt);
    EXPECT_EQ(read(dir_ / "known_hosts.json.bak.1"), "garbage");

    // A FIFO or a folder at the name holds no keys, is never waited on, and is kept aside too.
    fs::remove(file());
    // The old file had to be removed first, because mkfifo fails when the name is taken.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(lookup("h:22", "ssh-rsa", "SHA256:r").kind, HostKeyLookup::Kind::Unknown);
    ASSERT_TRUE(add_known_host("h:22", "ssh-rsa", "SHA256:r"));
    EXPECT_TRUE(fs::is_fifo(dir_ / "known_hosts.json.bak.2"));
    fs::remove(file());
    fs::create_directory(file());
    ASSERT_TRUE(add_known_host("h:22", "ssh-rsa", "SHA256:r"));
    EXPECT_TRUE(fs::is_directory(dir_ / "known_hosts.json.bak.3"));
    EXPECT_EQ(lookup("h:22", "ssh-rsa", "SHA256:r").kind, HostKeyLookup::Kind::Match);
}

// Asking for the path is enough to create the folder. Two levels are missing here, and both have
// to be made with mode 0700, not just the innermost.
TEST_F(KnownHosts, DataFolderIsCreatedWhenMissing) {
    fs::path nested = dir_ / "a" / "b";
    platform::set_data_dir_override(nested);
    auto path = known_hosts_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, nested / "known_hosts.json");
    EXPECT_TRUE(fs::is_directory(nested));
    for (const fs::path& created : {dir_ / "a", nested}) EXPECT_EQ(testing_support::mode_of(created), 0700u);
    // One that exists is the user's choice.
    fs::permissions(dir_, fs::perms(0755));
    platform::set_data_dir_override(dir_);
    // The write goes into the existing folder and must leave its mode at 0755.
    ASSERT_TRUE(add_known_host("h:22", "ssh-rsa", "SHA256:r"));
    EXPECT_EQ(testing_support::mode_of(dir_), 0755u);
}

TEST_F(KnownHosts, FileIsPrivateWhateverWasLeftAtItsTemporaryName) {
    int round = 0;
    std::string fingerprint;
    // The first callback writes a new fingerprint each time it runs and the second looks for
    // exactly that one, so a key left from an earlier write cannot pass for the latest.
    testing_support::expect_written_privately_past_leftovers(
        file(), dir_ / "known_hosts.json.tmp", dir_ / "elsewhere",
        [&] {
            fingerprint = "SHA256:" + std::to_string(++round);
            return add_known_host("h:22", "ssh-ed25519", fingerprint).has_value();
        },
        [&] { return lookup("h:22", "ssh-ed25519", fingerprint).kind == HostKeyLookup::Kind::Match; });
}

// The question put to the user, driven through the coroutine as the connect runs it.
class HostKeyQuestion : public KnownHosts {
protected:
    // The key lives in the question's own frame, as the connect's key lives in its own: the caller's
    // key may be a temporary that ends before the question does.
    std::future<bool> check(ServerKey key) {
        // Shared because this function returns before the question has ended; the completion
        // handler keeps the promise alive until then.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        // The lambda captures nothing on purpose: it is destroyed when `check` returns, while the
        // coroutine runs on. What the coroutine needs comes in as parameters, with the key moved
        // into its frame and the handler referring to the fixture's member.
        auto question = [](const SshClientHandler& handler, ServerKey key) -> awaitable<bool> {
            co_return co_await check_server_key(handler, key);
        };
        // Runs on the workers, so the test thread stays free to wait for the prompt and answer it.
        asio::co_spawn(Runtime::get().workers(), question(handler_, std::move(key)),
                       [promise](std::exception_ptr e, bool accepted) {
                           // An exception is handed to the future and thrown again by `get()` in
                           // the test thread.
                           if (e)
                               promise->set_exception(e);
                           else
                               promise->set_value(accepted);
                       });
        return future;
    }
    // Returns the prompt numbered `count`, starting at 1. If it never came, the check is recorded
    // as failed and `at` throws, so no made-up prompt is returned.
    HostKeyPrompt await_prompt(std::size_t count = 1) {
        EXPECT_TRUE(app_.wait_for_event("ssh:host_key_prompt", count));
        auto payloads = app_.payloads("ssh:host_key_prompt");
        auto v = json::parse(payloads.at(count - 1)).as_object();
        HostKeyPrompt p;
        p.request_id = v["request_id"].as_string();
        p.host = v["host"].as_string();
        p.port = static_cast<std::uint16_t>(v["port"].to_number<int>());
        p.status = v["status"].as_string();
        // The field is a string only for a changed key; otherwise the optional stays empty.
        if (v["old_fingerprint"].is_string()) p.old_fingerprint = std::string(v["old_fingerprint"].as_string());
        return p;
    }

    // The questions the backend reported as no longer waited for.
    std::vector<std::string> ended_questions() {
        std::vector<std::string> ids;
        for (const auto& payload : app_.payloads("ssh:host_key_prompt_ended"))
            ids.emplace_back(json::parse(payload).as_object().at("request_id").as_string());
        return ids;
    }

    // Declared before `handler_`, which is built from it and is destroyed first.
    testing::RecordingApp app_;
    SshClientHandler handler_ = new_ssh_handler(host_key_sink(app_), "Host.Example", 2222);
};

TEST_F(HostKeyQuestion, AcceptedKeyIsSavedAndKnownNextTime) {
    ServerKey key{"ssh-ed25519", "SHA256:abc"};
    auto first = check(key);
    auto prompt = await_prompt();
    EXPECT_EQ(prompt.host, "Host.Example");
    EXPECT_EQ(prompt.port, 2222);
    EXPECT_EQ(prompt.status, "unknown");
    EXPECT_FALSE(prompt.old_fingerprint);
    // Set right after the question went out; the connect budget stands still from then on.
    for (int i = 0; i < 1000 && !handler_.prompt_pending->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(handler_.prompt_pending->load());
    EXPECT_TRUE(ended_questions().empty());
    // True means a question with this id was still waiting, not that the key was accepted. Once it
    // has been answered, the same call returns false.
    EXPECT_TRUE(take_host_key_waiter(prompt.request_id, true));
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(handler_.prompt_pending->load());
    EXPECT_EQ(ended_questions(), std::vector<std::string>{prompt.request_id});
    EXPECT_FALSE(take_host_key_waiter(prompt.request_id, true));  // already answered
    // The prompt showed the host as it was typed, but the key is stored under the lower-case form.
    EXPECT_EQ(lookup("host.example:2222", "ssh-ed25519", "SHA256:abc").kind, HostKeyLookup::Kind::Match);

    // Known now: accepted without a question.
    EXPECT_TRUE(check(key).get());
    // Still the single prompt from the first check.
    EXPECT_EQ(app_.payloads("ssh:host_key_prompt").size(), 1u);
}

TEST_F(HostKeyQuestion, RefusalsLeaveTheirReason) {
    ASSERT_TRUE(add_known_host("host.example:2222", "ssh-ed25519", "SHA256:old"));
    auto changed = check({"ssh-ed25519", "SHA256:new"});
    auto prompt = await_prompt();
    EXPECT_EQ(prompt.status, "changed");
    EXPECT_EQ(prompt.old_fingerprint, "SHA256:old");
    // The answer `false` refuses the key, yet the call itself returns true because the question
    // was waiting.
    EXPECT_TRUE(take_host_key_waiter(prompt.request_id, false));
    EXPECT_FALSE(changed.get());
    EXPECT_EQ(handler_.take_failure(),
              "Host key verification failed: the server's key has changed and was not accepted.");
    // A refusal must leave the stored key as it was, so the next connect sees the change again.
    EXPECT_EQ(lookup("host.example:2222", "ssh-ed25519", "SHA256:old").kind, HostKeyLookup::Kind::Match);

    EXPECT_FALSE(take_host_key_waiter("never-issued", true));
}

TEST_F(HostKeyQuestion, UnansweredQuestionEndsAtItsDeadline) {
    // The timings are shared settings, so the copy is put back after the shortened wait.
    auto saved = ssh_timings();
    // Set before the check starts, so that the question already begins with the short deadline.
    ssh_timings().host_key_answer = std::chrono::milliseconds(300);
    auto unknown = check({"ssh-rsa", "SHA256:r"});
    auto prompt = await_prompt();
    // Nobody answers, so this blocks until the deadline passes, and silence counts as a refusal.
    EXPECT_FALSE(unknown.get());
    ssh_timings() = saved;
    // Nobody answered: the windows still showing it are told to close it.
    EXPECT_EQ(ended_questions(), std::vector<std::string>{prompt.request_id});
    EXPECT_EQ(handler_.take_failure(), "Host key verification failed: the server's key was not accepted.");
    // The question is dropped at its deadline, so a late yes finds nothing to accept.
    EXPECT_FALSE(take_host_key_waiter(prompt.request_id, true));
    EXPECT_FALSE(handler_.prompt_pending->load());
}

TEST_F(HostKeyQuestion, UnusableStoreRefusesWithoutAsking) {
    // A plain file where the data folder should be: it can be neither read nor created.
    std::ofstream(dir_ / "blocker") << "x";
    // A folder cannot be created below a plain file, so getting the path of the store fails.
    platform::set_data_dir_override(dir_ / "blocker" / "data");
    EXPECT_FALSE(check({"ssh-rsa", "SHA256:r"}).get());
    auto reason = handler_.take_failure();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("Could not verify host key: Failed to create app data directory: ")) << *reason;
    // Without a usable store the key cannot be compared, so the check ends before the user is
    // asked.
    EXPECT_TRUE(app_.payloads("ssh:host_key_prompt").empty());
}

}  // namespace
}  // namespace quillora
