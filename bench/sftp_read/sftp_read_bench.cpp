// One large remote file read over SFTP: through our connect, SFTP session and pipelined reads,
// against OpenSSH's `sftp` getting the same file, both writing to /dev/null and both timed from
// their own connect. Alternating rounds, medians; the last line is the figure.
//
// usage: sftp_read_bench PEERS_ENV FILE_ON_SERVER ROUNDS
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "../support.hpp"
#include "core/dispatcher.hpp"
#include "platform/folders.hpp"
#include "sftp/protocol/file_reader.hpp"
#include "sftp/sessions.hpp"
#include "ssh/client.hpp"
#include "ssh/loop.hpp"

using namespace quillora;
using namespace bench;

namespace {

// Returns the byte count of the read, or the first error met on the way. The coroutine keeps its
// own copy of the path but only borrows the session and the descriptor, so the caller has to keep
// both alive until it finishes.
awaitable<Result<std::uint64_t>> read_to(SshSession& ssh, std::string path, int out) {
    auto sftp = co_await primary_sftp(ssh);
    if (!sftp) co_return fail(sftp.error());
    sftp::Encoder open = [path](std::uint32_t id) { return sftp::encode_open(id, path, sftp::open_flags::kRead); };
    auto opened = co_await (*sftp)->request(std::move(open));
    if (!opened) co_return fail(opened.error());
    // A reply can arrive and still be of another kind, in which case get_if gives null and there
    // is no handle to read from or close.
    auto* handle = std::get_if<sftp::HandleReply>(&*opened);
    if (!handle) co_return fail("open failed");
    // A short write counts as a failure and is not continued, which suits /dev/null because it
    // takes each buffer whole.
    auto sink = [out](std::span<const std::uint8_t> bytes) -> Status {
        if (::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return fail("write failed");
        return {};
    };
    sftp::ReadSink to_file = sink;
    // The result is kept rather than returned at once, so the handle is also closed after a failed
    // read. The reply to the close is ignored: the read alone decides the outcome.
    auto read = co_await sftp::read_file_pipelined(**sftp, handle->handle, 0, std::nullopt, std::move(to_file));
    std::string h = handle->handle;
    sftp::Encoder close = [h](std::uint32_t id) { return sftp::encode_close(id, h); };
    co_await (*sftp)->request(std::move(close));
    co_return read;
}

double ours(AppState& state, TrustingApp& app, const std::map<std::string, std::string>& env, const std::string& file,
            std::uint64_t expected) {
    // Started before the connect, so the handshake, login and opening of the SFTP session all
    // count, as they do for the reference process.
    auto start = Clock::now();
    std::string config = bench::password_config(env);
    auto connected = invoke(state, app, "ssh_connect", config);
    if (!connected.ok) die("ssh_connect failed: " + connected.error);
    // The reply is a JSON string, so it is parsed to shed its quotes; quote() puts them back for
    // the disconnect.
    std::string id(json::parse(connected.json).as_string());
    auto ssh = state.get_ssh_session_blocking(id);
    int out = ::open("/dev/null", O_WRONLY);
    // Blocks this thread until the coroutine on the workers is done, which keeps the borrowed
    // session and descriptor valid throughout.
    auto read = asio::co_spawn(Runtime::get().workers(), read_to(*ssh, file, out), asio::use_future).get();
    ::close(out);
    double took = seconds_since(start);
    if (!read) die("read failed: " + read.error());
    // A truncated read would look like a fast one, so the count must match exactly.
    if (*read != expected) die("read " + std::to_string(*read) + " bytes, expected " + std::to_string(expected));
    // Gives up this function's own hold on the session before the disconnect and the idle wait.
    ssh.reset();
    invoke(state, app, "ssh_disconnect", "{\"sessionId\":" + quote(id) + "}");
    wait_for_ssh_idle(std::chrono::seconds(30));
    return took;
}

double reference(const std::map<std::string, std::string>& env, const std::string& file) {
    std::string batch = "/tmp/quillora-sftp-bench-" + std::to_string(getpid()) + ".batch";
    // The temporary stream is destroyed at the end of this statement, so the batch is flushed and
    // closed before sftp opens it.
    std::ofstream(batch) << "get \"" << file << "\" /dev/null\n";
    const double took = run_sftp_batch(env, batch, "/dev/null").seconds;
    std::remove(batch.c_str());
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sftp_read_bench PEERS_ENV FILE_ON_SERVER ROUNDS\n");
        return 2;
    }
    auto env = read_env(argv[1]);
    std::string file = argv[2];
    // Text that is not a number gives 0 and is raised to 1, so the medians have at least one
    // value.
    int rounds = std::max(1, std::atoi(argv[3]));
    // The size is taken from the local file system, so the server must offer the same file under
    // the same path.
    const auto size = std::filesystem::file_size(file);
    auto data_dir = std::filesystem::temp_directory_path() / ("quillora-sftp-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(data_dir);
    platform::set_data_dir_override(data_dir);

    AppState state;
    TrustingApp app;
    std::vector<double> our_times, reference_times;
    const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
    for (int round = 1; round <= rounds; ++round) {
        our_times.push_back(ours(state, app, env, file, size));
        reference_times.push_back(reference(env, file));
        std::printf("round %d: ours %.3f s (%.0f MiB/s), sftp %.3f s (%.0f MiB/s)\n", round, our_times.back(),
                    mib / our_times.back(), reference_times.back(), mib / reference_times.back());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(data_dir);
    double o = median(our_times), r = median(reference_times);
    // The ratio divides the times the other way round to compare speeds: 2 s for ours against 3 s
    // gives 1.5, and above 1 means ours is faster.
    std::printf("sftp_read: ours %.0f MiB/s, reference %.0f MiB/s, ratio %.3f\n", mib / o, mib / r, r / o);
    return 0;
}
