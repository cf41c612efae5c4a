#pragma once
// A test with its own data folder and AppState, connected by password to the peers' sshd whose
// key it trusts up front; each test gets a private folder on the server under SSH_HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/ssh_teardown.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/folders.hpp"
#include "ssh/loop.hpp"
#include "ssh/session.hpp"
#include "ssh/timings.hpp"
#include "support/peers_env.hpp"
#include "support/recording_app.hpp"

namespace quillora::test {

// Runs a task on the runtime's workers and waits for its value.
template <class T>
T run_task(awaitable<T> task) {
    return asio::co_spawn(Runtime::get().workers(), std::move(task), asio::use_future).get();
}

inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

inline std::string json_quote(std::string_view text) { return json::serialize(json::string(text)); }

class SshFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = std::filesystem::temp_directory_path() / ("quillora-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        platform::set_data_dir_override(dir_);
        saved_timings_ = ssh_timings();
        ssh_timings().connect_budget = std::chrono::seconds(60);  // a loaded machine is not a failure here
        (void)console_log_path();
        remote_dir_ = peer("SSH_HOME") + "/" + name + "-" + std::to_string(::getpid());
        shell_output("rm -rf '" + remote_dir_ + "' && mkdir -p '" + remote_dir_ + "' && chown \"$(stat -c %u '" +
                     peer("SSH_HOME") + "')\" '" + remote_dir_ + "'");
        trust_peer();
    }

    void TearDown() override {
        EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
        ssh_timings() = saved_timings_;
        std::filesystem::remove_all(dir_);
        shell_output("rm -rf '" + remote_dir_ + "'");
    }

    // The process's log records also go to a log file the test reads back (each test runs in a
    // process of its own, well below the file's size limit).
    static const std::filesystem::path& console_log_path() {
        static const std::filesystem::path path = [] {
            auto folder = std::filesystem::temp_directory_path() / ("quillora-test-log-" + std::to_string(::getpid()));
            std::filesystem::remove_all(folder);
            LogOptions options;
            options.console = stderr;
            options.log_dir = folder;
            (void)init_logging(options);
            return folder / "quillora.log";
        }();
        return path;
    }

    // Log lines that contain `needle`.
    std::size_t log_count(std::string_view needle) {
        std::ifstream in(console_log_path());
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    CommandReply call(std::string_view name, const std::string& args) { return invoke(state_, app_, name, args); }

    void trust_peer() {
        std::istringstream words(shell_output("ssh-keygen -lf '" + peer("SSH_HOST_KEY_PUB") + "' -E sha256"));
        std::string bits, fingerprint;
        words >> bits >> fingerprint;
        // The same key serves every sshd of the peers (and the private ones tests start).
        std::ofstream(dir_ / "known_hosts.json") << R"({"hosts":{}})";
        host_key_fingerprint_ = fingerprint;
        for (const char* port_key : {"SSH_PORT", "SSH_NOSFTP_PORT", "SSH_SFTPONLY_PORT"}) trust_port(peer(port_key));
    }

    // Trusts the peers' host key on another port of the peers' host.
    void trust_port(const std::string& port) {
        std::ifstream in(dir_ / "known_hosts.json");
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto known = json::parse(text).as_object();
        known["hosts"].as_object()[peer("SSH_HOST") + ":" + port] =
            json::array{json::object{{"algorithm", "ssh-ed25519"}, {"fingerprint", host_key_fingerprint_}}};
        std::ofstream(dir_ / "known_hosts.json") << json::serialize(known);
    }

    // ssh_connect by password to a port of the peers' host: the command's reply.
    CommandReply connect_reply(const std::string& port) {
        return call("ssh_connect", "{\"config\":{\"host\":" + json_quote(peer("SSH_HOST")) + ",\"port\":" + port +
                                       ",\"username\":" + json_quote(peer("SSH_USER")) +
                                       ",\"auth\":{\"type\":\"Password\",\"value\":" + json_quote(peer("SSH_PASS")) +
                                       "}}}");
    }

    // Connects by password; the session id, or "" after a failed expectation.
    std::string connect(const std::string& port_key = "SSH_PORT") { return connect_at(peer(port_key)); }

    std::string connect_at(const std::string& port) {
        auto reply = connect_reply(port);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }

    std::shared_ptr<SshSession> session(const std::string& id) { return state_.get_ssh_session_blocking(id); }

    std::filesystem::path dir_;
    std::string host_key_fingerprint_;
    std::string remote_dir_;  // this test's own folder on the server (the same file system)
    AppState state_;
    quillora::testing::RecordingApp app_;
    SshTimings saved_timings_;
};

}  // namespace quillora::test
