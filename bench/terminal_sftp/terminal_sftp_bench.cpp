// A download on a connection whose terminal floods a slow page, against the same download with a
// quiet terminal: the terminal's output must not hold the connection. The page takes terminal
// output at a bounded rate and keeps at most 8 MiB waiting, as the window's channel queue does.
// Alternating rounds, medians; the last line is the verdict (MiB/s of the download).
//
// usage: terminal_sftp_bench PEERS_ENV FILE_ON_SERVER LOCAL_FILE ROUNDS
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../support.hpp"
#include "core/dispatcher.hpp"
#include "platform/folders.hpp"
#include "ssh/loop.hpp"

using namespace quillora;
using namespace bench;

namespace {

constexpr std::size_t kQueueBytes = 8 << 20;
constexpr std::size_t kPageBytesPerTick = 256 << 10;  // 25 MiB/s, a page that draws what it gets
constexpr auto kTick = std::chrono::milliseconds(10);

// The page: a queue of at most kQueueBytes that it empties at a steady pace.
class SlowPage : public TrustingApp {
public:
    SlowPage() : reader_([this](std::stop_token stop) { read(stop); }) {}

    bool send_channel(std::uint64_t, std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_ < kQueueBytes; });
        queued_ += bytes.size();
        return true;
    }
    ChannelOffer offer_channel(std::uint64_t, std::span<const std::uint8_t> bytes,
                               std::function<void()> on_room) override {
        std::lock_guard lock(mutex_);
        if (queued_ >= kQueueBytes) {
            waiters_.push_back(std::move(on_room));
            return ChannelOffer::Full;
        }
        queued_ += bytes.size();
        return ChannelOffer::Sent;
    }
    // Drops what waits (a new session starts with an empty page).
    void reset() {
        std::lock_guard lock(mutex_);
        queued_ = 0;
    }

private:
    void read(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(kTick);
            std::vector<std::function<void()>> woken;
            {
                std::lock_guard lock(mutex_);
                queued_ -= std::min(queued_, kPageBytesPerTick);
                if (queued_ < kQueueBytes) woken.swap(waiters_);
            }
            room_.notify_all();
            for (auto& wake : woken) wake();
        }
    }

    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t queued_ = 0;
    std::vector<std::function<void()>> waiters_;
    std::jthread reader_;
};

// One fresh session: the download's speed in MiB/s, with or without the terminal flooding.
double download(AppState& state, SlowPage& page, const std::map<std::string, std::string>& env,
                const std::string& remote, const std::string& local, std::uint64_t size, bool flood) {
    page.reset();
    auto connected = invoke(state, page, "ssh_connect", password_config(env));
    if (!connected.ok) die("ssh_connect failed: " + connected.error);
    std::string id(json::parse(connected.json).as_string());
    invoke(state, page, "ssh_attach_stdout", "{\"sessionId\":" + quote(id) + ",\"onData\":{\"__channel\":1}}");
    if (flood) {
        std::string command = "head -c 200000000 /dev/zero | tr '\\0' a\n";
        invoke(state, page, "ssh_write_stdin", "{\"sessionId\":" + quote(id) + ",\"data\":" + quote(command) + "}");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood is under way
    }
    std::filesystem::remove(local);
    auto start = Clock::now();
    auto got = invoke(state, page, "sftp_download",
                      "{\"sessionId\":" + quote(id) + ",\"transferId\":\"bench\",\"remotePath\":" + quote(remote) +
                          ",\"localPath\":" + quote(local) + ",\"fileSize\":" + std::to_string(size) +
                          ",\"conflictAction\":\"overwrite\"}");
    double took = seconds_since(start);
    if (!got.ok) die("sftp_download failed: " + got.error);
    if (std::filesystem::file_size(local) != size) die("the download is not whole");
    invoke(state, page, "ssh_disconnect", "{\"sessionId\":" + quote(id) + "}");
    wait_for_ssh_idle(std::chrono::seconds(60));
    return static_cast<double>(size) / (1024.0 * 1024.0) / took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: terminal_sftp_bench PEERS_ENV FILE_ON_SERVER LOCAL_FILE ROUNDS\n");
        return 2;
    }
    auto env = read_env(argv[1]);
    std::string remote = argv[2], local = argv[3];
    int rounds = std::max(1, std::atoi(argv[4]));
    const std::uint64_t size = std::filesystem::file_size(remote);
    auto data_dir =
        std::filesystem::temp_directory_path() / ("quillora-terminal-sftp-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(data_dir);
    platform::set_data_dir_override(data_dir);

    AppState state;
    SlowPage page;
    std::vector<double> flooded, quiet;
    for (int round = 1; round <= rounds; ++round) {
        flooded.push_back(download(state, page, env, remote, local, size, true));
        quiet.push_back(download(state, page, env, remote, local, size, false));
        std::printf("round %d: with the terminal flooding %.1f MiB/s, quiet %.1f MiB/s\n", round, flooded.back(),
                    quiet.back());
        std::fflush(stdout);
    }
    std::filesystem::remove(local);
    std::filesystem::remove_all(data_dir);
    double o = median(flooded), r = median(quiet);
    std::printf("terminal_sftp: ours %.1f MiB/s, reference %.1f MiB/s, ratio %.3f\n", o, r, o / r);
    return 0;
}
