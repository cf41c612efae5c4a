// One large remote folder listed end to end: our ssh_connect and sftp_list_remote through the
// in-process dispatcher (request to JSON reply), against OpenSSH's `sftp -b` running "ls -l" on
// the same folder, both timed from their own connect. Alternating rounds, medians; the last line
// is the figure.
//
// usage: list_remote_bench PEERS_ENV FOLDER_ON_SERVER ENTRIES ROUNDS
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support.hpp"
#include "core/dispatcher.hpp"
#include "platform/folders.hpp"
#include "ssh/client.hpp"
#include "ssh/loop.hpp"

using namespace quillora;
using namespace bench;

namespace {

double ours(AppState& state, TrustingApp& app, const std::map<std::string, std::string>& env, const std::string& folder,
            std::size_t expected) {
    auto start = Clock::now();
    auto connected = invoke(state, app, "ssh_connect", bench::password_config(env));
    if (!connected.ok) die("ssh_connect failed: " + connected.error);
    std::string id(json::parse(connected.json).as_string());
    auto listed = invoke(state, app, "sftp_list_remote", "{\"sessionId\":" + quote(id) + ",\"path\":" + quote(folder) + "}");
    double took = seconds_since(start);
    if (!listed.ok) die("sftp_list_remote failed: " + listed.error);
    // Checked after the clock stops: the count of entries in the reply.
    auto reply = json::parse(listed.json).as_array();
    if (reply.at(1).as_array().size() != expected)
        die("listed " + std::to_string(reply.at(1).as_array().size()) + " entries, expected " + std::to_string(expected));
    invoke(state, app, "ssh_disconnect", "{\"sessionId\":" + quote(id) + "}");
    wait_for_ssh_idle(std::chrono::seconds(30));
    return took;
}

double reference(const std::map<std::string, std::string>& env, const std::string& folder, std::size_t expected) {
    const std::string stem = "/tmp/quillora-list-bench-" + std::to_string(getpid());
    const std::string batch = stem + ".batch", out = stem + ".out";
    std::ofstream(batch) << "ls -l \"" << folder << "\"\n";
    std::vector<std::string> args = {"sftp", "-q", "-b", batch, "-o", "BatchMode=yes", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-i",
                                     env.at("SSH_KEY"), "-P", env.at("SSH_PORT"), env.at("SSH_USER") + "@" + env.at("SSH_HOST")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "sftp", &actions, nullptr, argv.data(), environ) != 0) die("cannot start sftp");
    int status = 0;
    waitpid(pid, &status, 0);
    double took = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("reference sftp failed (status " + std::to_string(status) + ")");
    std::size_t lines = 0;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines += !line.empty() && !line.starts_with("sftp>");
    std::remove(batch.c_str());
    std::remove(out.c_str());
    if (lines != expected) die("sftp listed " + std::to_string(lines) + " lines, expected " + std::to_string(expected));
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: list_remote_bench PEERS_ENV FOLDER_ON_SERVER ENTRIES ROUNDS\n");
        return 2;
    }
    auto env = read_env(argv[1]);
    const std::string folder = argv[2];
    const std::size_t entries = std::strtoull(argv[3], nullptr, 10);
    const int rounds = std::max(1, std::atoi(argv[4]));
    auto data_dir = std::filesystem::temp_directory_path() / ("quillora-list-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(data_dir);
    platform::set_data_dir_override(data_dir);

    AppState state;
    TrustingApp app;
    std::vector<double> our_times, reference_times;
    for (int round = 1; round <= rounds; ++round) {
        our_times.push_back(ours(state, app, env, folder, entries));
        reference_times.push_back(reference(env, folder, entries));
        std::printf("round %d: ours %.3f s, sftp %.3f s\n", round, our_times.back(), reference_times.back());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(data_dir);
    const double o = median(our_times), r = median(reference_times);
    std::printf("list_remote: ours %.3f seconds, reference %.3f seconds, ratio %.3f\n", o, r, o / r);
    return 0;
}
