// What the benchmark programs share: the peers' env file, medians and timing, and OpenSSH's sftp
// run as the reference.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "ssh/client.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// Splits each line at its first '=', so "A=b=c" gives key A with value "b=c". Lines without '='
// are skipped, a repeated key keeps its last value, and nothing is trimmed or unquoted. A file
// that cannot be opened gives an empty map, and the later env.at() calls then throw.
inline std::map<std::string, std::string> read_env(const char* path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

// The result includes the surrounding quotes and the escapes, so callers paste it straight into
// JSON text.
inline std::string quote(std::string_view text) { return quillora::json::serialize(quillora::json::string(text)); }

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The vector must not be empty.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The password connect config of the peers' sshd, as ssh_connect takes it.
inline std::string password_config(const std::map<std::string, std::string>& env) {
    // The port goes in without quotes and so becomes a JSON number; its text in the env file must
    // be plain digits.
    return "{\"config\":{\"host\":" + quote(env.at("SSH_HOST")) + ",\"port\":" + env.at("SSH_PORT") +
           ",\"username\":" + quote(env.at("SSH_USER")) +
           ",\"auth\":{\"type\":\"Password\",\"value\":" + quote(env.at("SSH_PASS")) + "}}}";
}

// Ends the whole process with status 1, without running the destructors of the callers' local
// objects.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// One run of OpenSSH's `sftp -b BATCH` against the peers' sshd with their key, its output into
// `stdout_path`, timed from its start to its end.
struct SftpBatchRun {
    double seconds = 0;
    int status = 0;  // as waitpid reports it
    // Filled for this one child, so the benchmark's own memory and CPU time stay out of it.
    rusage usage{};
};

// Returns only when sftp exited with 0; any other ending stops the benchmark.
inline SftpBatchRun run_sftp_batch(const std::map<std::string, std::string>& env, const std::string& batch,
                                   const std::string& stdout_path) {
    std::vector<std::string> args = {"sftp",
                                     "-q",
                                     "-b",
                                     batch,
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-i",
                                     env.at("SSH_KEY"),
                                     "-P",
                                     env.at("SSH_PORT"),
                                     env.at("SSH_USER") + "@" + env.at("SSH_HOST")};
    std::vector<char*> argv;
    // These pointers refer to the strings inside args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is redirected; error messages still reach the benchmark's own stderr.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SftpBatchRun run;
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "sftp", &actions, nullptr, argv.data(), environ) != 0) die("cannot start sftp");
    // wait4 reaps the child and reports its resource usage in the same call, which waitpid cannot
    // do.
    wait4(pid, &run.status, 0, &run.usage);
    run.seconds = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    // The exit code has meaning only after a normal exit, so a death by signal is tested first.
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        die("reference sftp failed (status " + std::to_string(run.status) + ")");
    return run;
}

// A page that trusts the bench server's key and throws every other event and chunk away.
class TrustingApp : public quillora::AppHandle {
public:
    void emit_json(std::string_view event, std::string payload) override {
        if (event != "ssh:host_key_prompt") return;
        auto id = std::string(quillora::json::parse(payload).as_object().at("request_id").as_string());
        // The answer is given from a separate thread, so emit_json returns without waiting for it.
        // The id is captured by value because the thread can outlive this call.
        std::thread([id] { quillora::take_host_key_waiter(id, true); }).detach();
    }
    // Reports each chunk as taken, although its bytes are dropped.
    bool send_channel(std::uint64_t, std::span<const std::uint8_t>) override { return true; }
    void request_exit(int) override {}
};

}  // namespace bench
