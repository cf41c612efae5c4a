// 200 MB printed by the remote shell: through our connect, PTY shell and output pump into an
// attached output channel, against OpenSSH's client printing the same file on a PTY
// (`ssh -tt host cat FILE`). Alternating rounds, medians; the last line is the verdict.
//
// usage: terminal_bench PEERS_ENV FILE_ON_SERVER ROUNDS
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../support.hpp"
#include "core/dispatcher.hpp"
#include "platform/folders.hpp"
#include "ssh/client.hpp"
#include "ssh/loop.hpp"

using namespace quillora;
using namespace bench;

namespace {

// The page side: trusts the bench server's key, counts output bytes and spots the end marker.
class BenchApp : public AppHandle {
public:
    void emit_json(std::string_view event, std::string payload) override {
        if (event != "ssh:host_key_prompt") return;
        auto id = std::string(json::parse(payload).as_object().at("request_id").as_string());
        std::thread([id] { take_host_key_waiter(id, true); }).detach();
    }
    bool send_channel(std::uint64_t, std::span<const std::uint8_t> bytes) override {
        std::lock_guard guard(mutex_);
        bytes_ += bytes.size();
        tail_.append(bytes.begin(), bytes.end());
        if (tail_.find(kMarker) != std::string::npos && done_) {
            done_->set_value();
            done_.reset();
        }
        if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
        return true;
    }
    void request_exit(int) override {}

    std::future<void> expect_marker() {
        std::lock_guard guard(mutex_);
        tail_.clear();
        bytes_ = 0;
        done_.emplace();
        return done_->get_future();
    }
    std::size_t bytes() {
        std::lock_guard guard(mutex_);
        return bytes_;
    }

    static constexpr const char* kMarker = "__BENCH_END__";

private:
    std::mutex mutex_;
    std::string tail_;
    std::size_t bytes_ = 0;
    std::optional<std::promise<void>> done_;
};

// One fresh session that prints the file and then the marker, timed from the connect.
double ours(AppState& state, BenchApp& app, const std::map<std::string, std::string>& env, const std::string& file,
            std::uint64_t file_size) {
    auto start = Clock::now();
    std::string config = bench::password_config(env);
    auto connected = invoke(state, app, "ssh_connect", config);
    if (!connected.ok) {
        std::fprintf(stderr, "ssh_connect failed: %s\n", connected.error.c_str());
        std::exit(1);
    }
    std::string id(json::parse(connected.json).as_string());
    auto marker = app.expect_marker();
    invoke(state, app, "ssh_attach_stdout", "{\"sessionId\":" + quote(id) + ",\"onData\":{\"__channel\":1}}");
    // The marker is split in the typed command so only its printed form matches.
    std::string command = "cat '" + file + "'; printf '__BENCH_''END__'\n";
    invoke(state, app, "ssh_write_stdin", "{\"sessionId\":" + quote(id) + ",\"data\":" + quote(command) + "}");
    if (marker.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
        std::fprintf(stderr, "no end marker after %zu bytes\n", app.bytes());
        std::exit(1);
    }
    double took = seconds_since(start);
    // The terminal must have shown the whole file, not only the marker after a failed cat.
    if (app.bytes() < file_size) {
        std::fprintf(stderr, "our terminal received %zu bytes of a %llu-byte file\n", app.bytes(),
                     static_cast<unsigned long long>(file_size));
        std::exit(1);
    }
    invoke(state, app, "ssh_disconnect", "{\"sessionId\":" + quote(id) + "}");
    wait_for_ssh_idle(std::chrono::seconds(30));
    return took;
}

// OpenSSH's client, its output thrown away, timed as a whole process.
double reference(const std::map<std::string, std::string>& env, const std::string& file, bool pty) {
    std::vector<std::string> args = {"ssh", "-q",
                                     "-o",  "BatchMode=yes",
                                     "-o",  "StrictHostKeyChecking=no",
                                     "-o",  "UserKnownHostsFile=/dev/null",
                                     "-i",  env.at("SSH_KEY"),
                                     "-p",  env.at("SSH_PORT")};
    if (pty) args.push_back("-tt");
    args.push_back(env.at("SSH_USER") + "@" + env.at("SSH_HOST"));
    args.push_back("cat '" + file + "'");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("ssh");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double took = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "reference ssh failed (status %d)\n", status);
        std::exit(1);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: terminal_bench PEERS_ENV FILE_ON_SERVER ROUNDS\n");
        return 2;
    }
    auto env = read_env(argv[1]);
    std::string file = argv[2];
    int rounds = std::max(1, std::atoi(argv[3]));
    auto data_dir = std::filesystem::temp_directory_path() / ("quillora-terminal-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(data_dir);
    platform::set_data_dir_override(data_dir);

    AppState state;
    BenchApp app;
    std::vector<double> our_times, reference_times, plain_times;
    for (int round = 1; round <= rounds; ++round) {
        our_times.push_back(ours(state, app, env, file, std::filesystem::file_size(file)));
        reference_times.push_back(reference(env, file, true));
        plain_times.push_back(reference(env, file, false));
        std::printf("round %d: ours %.3f s, ssh -tt %.3f s, ssh (no PTY) %.3f s\n", round, our_times.back(),
                    reference_times.back(), plain_times.back());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(data_dir);
    double o = median(our_times), r = median(reference_times);
    std::printf("info: without a PTY OpenSSH takes %.3f s; the server's PTY bounds both sides above\n",
                median(plain_times));
    std::printf("terminal: ours %.3f seconds, reference %.3f seconds, ratio %.3f\n", o, r, o / r);
    return 0;
}
