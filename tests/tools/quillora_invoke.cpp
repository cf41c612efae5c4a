// quillora-invoke: drives the real dispatcher without a window, for integration tests, benchmarks
// and scripted checks. JSON lines in ({"id", "cmd", "args"}), JSON lines out (replies, events,
// channel chunks). Several calls may be in flight; replies come back as they finish.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "core/app.hpp"
#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "ssh/loop.hpp"

namespace quillora {
namespace {

// Lines to stdout, each whole. A line is appended to what waits under a short lock, and whichever
// thread finds no one writing writes it all: threads that emit at once do not queue for the pipe.
class LineWriter {
public:
    void write(const std::string& line) { write_parts({line}); }
    void write_parts(std::initializer_list<std::string_view> parts) {
        std::unique_lock lock(mutex_);
        for (auto part : parts) pending_ += part;
        pending_ += '\n';
        if (writing_) return;  // the thread writing now takes this line too
        writing_ = true;
        write_pending(lock);
    }

    // One line whose middle is written as it is made: a large reply is never held whole.
    void write_made(std::string_view head, JsonSource& middle, std::string_view tail) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !writing_; });
        writing_ = true;
        std::string before;
        before.swap(pending_);
        lock.unlock();
        write_all(before);
        write_all(head);
        middle.write([](std::string_view piece) { write_all(piece); });
        write_all(tail);
        write_all("\n");
        lock.lock();
        write_pending(lock);
    }

    // Returns once every line handed over has been written, or at the deadline: a reader that
    // stopped reading does not keep the runner.
    void drain(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        done_.wait_until(lock, deadline, [this] { return !writing_ && pending_.empty(); });
    }

private:
    void write_pending(std::unique_lock<std::mutex>& lock) {
        std::string batch;
        while (!pending_.empty()) {
            batch.swap(pending_);
            lock.unlock();
            write_all(batch);
            batch.clear();
            lock.lock();
        }
        writing_ = false;
        done_.notify_all();
    }

    // A reader that is gone takes no more lines; the rest are dropped.
    static void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::string pending_;
    bool writing_ = false;
};

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

class RunnerApp final : public AppHandle {
public:
    explicit RunnerApp(LineWriter& out) : out_(out) {}
    void emit_json(std::string_view event, std::string payload_json) override {
        out_.write("{\"event\":" + json::serialize(json::string(event)) + ",\"payload\":" + payload_json + "}");
    }
    bool send_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) override {
        out_.write(fmt::format("{{\"channel\":{},\"data_b64\":\"{}\"}}", channel_id, base64(bytes)));
        return true;
    }
    void request_exit(int code) override { exit_code_ = code; }
    int exit_code() const { return exit_code_; }

private:
    LineWriter& out_;
    std::atomic<int> exit_code_{-1};
};

// A slow command for tests of the runner itself.
void add_runner_test_commands() {
    add_test_command_spec({"test_sleep", {{"ms", ArgType::U64}}});
    register_command("test_sleep", [](CommandContext, CommandArgs args) -> awaitable<Result<Reply>> {
        co_await sleep_for(std::chrono::milliseconds(args.u64("ms")));  // slow on purpose: its work
        co_return Reply::value(args.u64("ms"));
    });
}

void write_reply(LineWriter& out, const json::value& id, const CommandReply& reply) {
    std::string head = "{\"id\":" + json::serialize(id);
    if (!reply.ok)
        return out.write(head + ",\"ok\":false,\"error\":" + json::serialize(json::string(reply.error)) + "}");
    if (reply.raw) return out.write(head + ",\"ok\":true,\"raw_b64\":\"" + base64(*reply.raw) + "\"}");
    if (reply.json_source) return out.write_made(head + ",\"ok\":true,\"value\":", *reply.json_source, "}");
    out.write_parts({head, ",\"ok\":true,\"value\":", reply.json, "}"});
}

int run_runner(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            platform::set_data_dir_override(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: quillora-invoke [--data-dir DIR]\n");
            return 2;
        }
    }
    // A listing's reply is tens of MB: through a pipe of the usual 64 KiB its reader is woken for
    // every 64 KiB, and on a busy machine each wake-up waits for a CPU.
    if (struct stat out{}; fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode))
        (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    if (auto ok = init_logging(LogOptions{platform::log_dir(), stderr}); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        return 1;
    }
    add_runner_test_commands();
    LineWriter out;
    RunnerApp app(out);
    AppState state;

    std::mutex mutex;
    std::condition_variable idle;
    int in_flight = 0;

    // Requests are read a buffer at a time, not a character at a time through C's stdin: a call
    // that carries ten thousand files is a line of megabytes.
    std::ios::sync_with_stdio(false);
    std::string line;
    while (app.exit_code() < 0 && std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        boost::system::error_code ec;
        json::value message = json::parse(line, ec);
        json::value id = nullptr;
        const json::object* object = ec ? nullptr : message.if_object();
        if (object && object->contains("id")) id = object->at("id");
        const json::value* cmd = object ? object->if_contains("cmd") : nullptr;
        if (!cmd || !cmd->is_string()) {
            write_reply(
                out, id,
                CommandReply{
                    false, {}, {}, ec ? "invalid JSON line: " + ec.message() : "a line needs \"cmd\" (a text)"});
            continue;
        }
        std::string name(cmd->get_string());
        json::value args = object->contains("args") ? object->at("args") : json::value(json::object());
        {
            std::lock_guard guard(mutex);
            ++in_flight;
        }
        auto finish = [&mutex, &idle, &in_flight, &out, id](CommandReply reply) {
            write_reply(out, id, reply);
            std::lock_guard guard(mutex);
            if (--in_flight == 0) idle.notify_all();
        };
        CommandCall call{name, Payload(std::move(args)), &state, &app, finish};
        if (!invoke_handler(std::move(call))) finish(CommandReply{false, {}, {}, unknown_command_text(name)});
    }
    // The end of input is the window closing: every running command is cancelled, and what has
    // not answered by then is left behind, as the window leaves it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    stop_background_work(state);
    bool all_answered = false;
    {
        std::unique_lock guard(mutex);
        all_answered = idle.wait_until(guard, until, [&] { return in_flight == 0; });
    }
    const int code = app.exit_code() < 0 ? 0 : app.exit_code();
    out.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
    shutdown_logging();
    // Threads still inside a library would meet its clean-up at exit().
    if (!all_answered || !wait_for_ssh_idle(std::chrono::milliseconds(0))) std::_Exit(code);
    return code;
}

}  // namespace
}  // namespace quillora

int main(int argc, char** argv) { return quillora::run_runner(argc, argv); }
