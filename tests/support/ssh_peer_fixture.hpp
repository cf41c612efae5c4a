// A test fixture for connects to the peers' sshd through the command interface: a private data
// folder whose known-hosts file trusts the peer, the connect log, programs run by argument
// vector, and key files authorised on the peer for the run.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ssh_teardown.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "ssh/loop.hpp"
#include "ssh/timings.hpp"
#include "support/peers_env.hpp"
#include "support/recording_app.hpp"

extern char** environ;

namespace quillora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProgramRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a program with these arguments (no shell), and waits for it.
inline ProgramRun run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    ::close(pipe_fds[0]);
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// As run_program, failing the test when the program fails.
inline std::string run_ok(const std::vector<std::string>& args) {
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.output;
    return run.output;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string quote(std::string_view text) { return json::serialize(json::string(text)); }

// Lets the peer's sshd accept a public key. Tests of one run append at the same time: each key
// goes in as one whole line, under a lock.
inline void authorize_key(const fs::path& public_key) {
    std::string line = read_file(public_key);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line += '\n';
    fs::path file = fs::path(peer("SSH_HOME")) / ".ssh" / "authorized_keys";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ::flock(fd, LOCK_EX);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

class SshPeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quillora-" + std::string(name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::set_data_dir_override(dir_ / "data");
        fs::create_directories(dir_ / "data");
        saved_timings_ = ssh_timings();
        // A loaded machine must not fail tests that are not about the connect budget.
        ssh_timings().connect_budget = 60s;
        static bool logging = [] {
            LogOptions options;
            options.console = stderr;
            return init_logging(options).has_value();
        }();
        (void)logging;
        std::string fingerprint = fingerprint_of(peer("SSH_HOST_KEY_PUB"));
        std::ofstream(dir_ / "data" / "known_hosts.json")
            << R"({"hosts":{")" << peer("SSH_HOST") << ":" << peer("SSH_PORT")
            << R"(":[{"algorithm":"ssh-ed25519","fingerprint":")" << fingerprint << R"("}]}})";
    }

    void TearDown() override {
        EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
        ssh_timings() = saved_timings_;
        fs::remove_all(dir_);
    }

    virtual const char* name() const { return "ssh"; }

    static std::string fingerprint_of(const std::string& public_key) {
        std::istringstream words(run_ok({"ssh-keygen", "-lf", public_key, "-E", "sha256"}));
        std::string bits, fingerprint;
        words >> bits >> fingerprint;
        return fingerprint;
    }

    CommandReply call(std::string_view command, const std::string& args) { return invoke(state_, app_, command, args); }

    // ssh_connect to the peer with this auth value ({"type":...}).
    CommandReply connect_with(const std::string& auth_json) {
        return call("ssh_connect", "{\"config\":{\"host\":" + quote(peer("SSH_HOST")) +
                                       ",\"port\":" + peer("SSH_PORT") + ",\"username\":" + quote(peer("SSH_USER")) +
                                       ",\"auth\":" + auth_json + "}}");
    }

    CommandReply disconnect(const CommandReply& connected) {
        return call("ssh_disconnect", "{\"sessionId\":" + connected.json + "}");
    }

    std::vector<std::string> connect_log() const {
        std::vector<std::string> lines;
        for (const auto& p : app_.payloads("ssh:connect_log")) lines.emplace_back(json::parse(p).as_string());
        return lines;
    }

    // The connect-log lines every connect to the peer begins with, up to authentication.
    std::vector<std::string> log_start(std::string_view method) const {
        return {"Connecting to SSH server at " + peer("SSH_HOST") + ":" + peer("SSH_PORT") + "...",
                "Establishing TCP socket & SSH transport handshake...",
                "Authenticating as '" + peer("SSH_USER") + "' (" + std::string(method) + ")..."};
    }

    static std::vector<std::string> log_end() {
        return {"Authentication verified. Opening channel & requesting PTY shell...",
                "PTY Shell ready. Connection established."};
    }

    static std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b,
                                           const std::vector<std::string>& c = {}) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    }

    fs::path dir_;
    AppState state_;
    testing::RecordingApp app_;
    SshTimings saved_timings_;
};

}  // namespace quillora::test
