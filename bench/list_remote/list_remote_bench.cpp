// One large remote folder listed end to end: our ssh_connect and sftp_list_remote through the
// headless runner (request to JSON reply), against OpenSSH's `sftp -b` running "ls -l" on the
// same folder. Each side runs as a process of its own, so its peak resident memory is that of
// the process; the time runs from the connect request to the end of the listing. Alternating
// rounds, medians; the line before last is the peak memory, the last line the time figure.
//
// usage: list_remote_bench PEERS_ENV FOLDER_ON_SERVER ENTRIES ROUNDS RUNNER DATA_DIR
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "../support.hpp"

using namespace quillora;
using namespace bench;

namespace {

struct Run {
    double seconds = 0;
    double peak_mb = 0;  // the process's peak resident memory, 10^6 bytes
};

double peak_mb_of(const rusage& usage) { return static_cast<double>(usage.ru_maxrss) * 1024 / 1e6; }

// The runner's answer lines, read as they come. A listing reply is hundreds of MB: it is scanned
// for its records, never kept.
class RunnerLines {
public:
    explicit RunnerLines(int fd) : fd_(fd) {}

    struct Line {
        std::string head;         // the first bytes of the line
        std::size_t records = 0;  // objects that start with a "name" key
    };

    Line next() {
        Line line;
        const std::string_view mark = "{\"name\":";
        std::string tail;  // the end of the bytes already scanned, for a mark cut in two
        for (;;) {
            if (pos_ == size_) fill();
            const char* begin = buffer_ + pos_;
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', size_ - pos_));
            const std::size_t length = newline ? static_cast<std::size_t>(newline - begin) : size_ - pos_;
            std::string_view piece(begin, length);
            if (line.head.size() < kHead) line.head.append(piece.substr(0, kHead - line.head.size()));
            std::string joined = tail + std::string(piece.substr(0, std::min(piece.size(), mark.size())));
            for (std::size_t at = joined.find(mark); at != std::string::npos && at < tail.size();
                 at = joined.find(mark, at + 1))
                ++line.records;
            for (std::size_t at = piece.find(mark); at != std::string::npos; at = piece.find(mark, at + 1))
                ++line.records;
            tail = std::string(piece.substr(piece.size() - std::min(piece.size(), mark.size() - 1)));
            pos_ += length;
            if (newline) {
                ++pos_;
                return line;
            }
        }
    }

private:
    static constexpr std::size_t kHead = 4096;
    void fill() {
        for (;;) {
            ssize_t n = read(fd_, buffer_, sizeof buffer_);
            if (n > 0) {
                pos_ = 0;
                size_ = static_cast<std::size_t>(n);
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            die("the runner closed its output");
        }
    }
    int fd_;
    char buffer_[1 << 20];
    std::size_t pos_ = 0, size_ = 0;
};

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("cannot write to the runner");
        done += static_cast<std::size_t>(n);
    }
}

// Sends one call and waits for its answer, passing over event lines.
RunnerLines::Line call(int in, RunnerLines& out, int id, const std::string& cmd, const std::string& args) {
    write_all(in, "{\"id\":" + std::to_string(id) + ",\"cmd\":" + quote(cmd) + ",\"args\":" + args + "}\n");
    const std::string mine = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
        auto line = out.next();
        if (!line.head.starts_with(mine)) continue;
        if (line.head.find("\"ok\":true") == std::string::npos) die(cmd + " failed: " + line.head);
        return line;
    }
}

Run ours(const std::string& runner, const std::string& data_dir, const std::map<std::string, std::string>& env,
         const std::string& folder, std::size_t expected) {
    int to_runner[2], from_runner[2];
    if (pipe(to_runner) != 0 || pipe(from_runner) != 0) die("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_runner[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_runner[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {to_runner[0], to_runner[1], from_runner[0], from_runner[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> args = {runner, "--data-dir", data_dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + runner);
    posix_spawn_file_actions_destroy(&actions);
    close(to_runner[0]);
    close(from_runner[1]);
    const int in = to_runner[1];
    RunnerLines out(from_runner[0]);

    // The clock starts once the runner answers, as the reference's starts at its connect.
    call(in, out, 1, "test_sleep", "{\"ms\":0}");
    auto start = Clock::now();
    auto connected = call(in, out, 2, "ssh_connect", password_config(env));
    const auto value = connected.head.find("\"value\":\"");
    if (value == std::string::npos) die("ssh_connect answered no session id: " + connected.head);
    const std::string id = connected.head.substr(value + 9, connected.head.find('"', value + 9) - value - 9);
    auto listed =
        call(in, out, 3, "sftp_list_remote", "{\"sessionId\":" + quote(id) + ",\"path\":" + quote(folder) + "}");
    Run run{seconds_since(start), 0};
    if (listed.records != expected)
        die("listed " + std::to_string(listed.records) + " entries, expected " + std::to_string(expected));
    call(in, out, 4, "ssh_disconnect", "{\"sessionId\":" + quote(id) + "}");
    close(in);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the runner ended with status " + std::to_string(status));
    close(from_runner[0]);
    run.peak_mb = peak_mb_of(usage);
    return run;
}

Run reference(const std::map<std::string, std::string>& env, const std::string& folder, std::size_t expected) {
    const std::string stem = "/tmp/quillora-list-bench-" + std::to_string(getpid());
    const std::string batch = stem + ".batch", out = stem + ".out";
    std::ofstream(batch) << "ls -l \"" << folder << "\"\n";
    auto sftp = run_sftp_batch(env, batch, out);
    Run run{sftp.seconds, peak_mb_of(sftp.usage)};
    std::size_t lines = 0;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines += !line.empty() && !line.starts_with("sftp>");
    std::remove(batch.c_str());
    std::remove(out.c_str());
    if (lines != expected) die("sftp listed " + std::to_string(lines) + " lines, expected " + std::to_string(expected));
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: list_remote_bench PEERS_ENV FOLDER_ON_SERVER ENTRIES ROUNDS RUNNER DATA_DIR\n");
        return 2;
    }
    auto env = read_env(argv[1]);
    const std::string folder = argv[2];
    const std::size_t entries = std::strtoull(argv[3], nullptr, 10);
    const int rounds = std::max(1, std::atoi(argv[4]));
    const std::string runner = argv[5], data_dir = argv[6];

    std::vector<double> our_times, reference_times, our_peaks, reference_peaks;
    for (int round = 1; round <= rounds; ++round) {
        auto o = ours(runner, data_dir, env, folder, entries);
        auto r = reference(env, folder, entries);
        our_times.push_back(o.seconds);
        our_peaks.push_back(o.peak_mb);
        reference_times.push_back(r.seconds);
        reference_peaks.push_back(r.peak_mb);
        std::printf("round %d: ours %.3f s, peak %.0f MB; sftp %.3f s, peak %.0f MB\n", round, o.seconds, o.peak_mb,
                    r.seconds, r.peak_mb);
        std::fflush(stdout);
    }
    const double o = median(our_times), r = median(reference_times);
    const double om = median(our_peaks), rm = median(reference_peaks);
    std::printf("list_remote peak resident memory: ours %.0f MB, reference %.0f MB, ratio %.3f\n", om, rm, om / rm);
    std::printf("list_remote: ours %.3f seconds, reference %.3f seconds, ratio %.3f\n", o, r, o / r);
    return 0;
}
