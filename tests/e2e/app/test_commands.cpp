// Commands that exist only in the test build of the window (quillora_e2e): they drive the bridge
// from the page in end-to-end tests and the bridge benchmark. Never linked into the shipped app.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <map>
#include <span>
#include <mutex>

#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "updater/settings.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// The byte at stream offset i; 251 is prime, so chunk edges never line up with the pattern.
std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

// Built one period at a time: a byte answer's own cost, not the pattern's, is what the benches time.
std::vector<std::uint8_t> pattern(std::uint64_t offset, std::uint64_t size) {
    std::uint8_t period[251];
    for (std::uint64_t i = 0; i < 251; ++i) period[i] = pattern_byte(offset + i);
    std::vector<std::uint8_t> out(size);
    for (std::uint64_t at = 0; at < size; at += 251)
        std::memcpy(out.data() + at, period, std::min<std::uint64_t>(251, size - at));
    return out;
}

// Any run of the pattern up to `longest` bytes, without building it again.
class PatternSource {
public:
    explicit PatternSource(std::uint64_t longest) : bytes_(pattern(0, longest + 251)) {}
    std::span<const std::uint8_t> at(std::uint64_t offset, std::uint64_t size) const {
        return std::span(bytes_).subspan(offset % 251, size);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

awaitable<Result<Reply>> stream_channel(CommandContext ctx, CommandArgs args) {
    const auto channel = args.channel("onData");
    const std::uint64_t total = args.u64("totalBytes");
    const std::uint64_t chunk = std::max<std::uint64_t>(1, args.u64("chunkBytes"));
    const PatternSource source(std::min(chunk, total));
    std::uint64_t sent = 0, chunks = 0;
    bool failed = false;
    while (sent < total) {
        const std::uint64_t n = std::min(chunk, total - sent);
        if (!ctx.app.send_channel(channel.id, source.at(sent, n))) {
            failed = true;
            break;
        }
        sent += n;
        ++chunks;
    }
    co_return Reply::json_text(fmt::format(R"({{"sent":{},"chunks":{},"failed":{}}})", sent, chunks, failed));
}

struct Outcome {
    bool done = false;
    bool failed = false;
    std::uint64_t sent = 0;
};
std::mutex g_outcomes_mutex;
std::map<std::string, Outcome> g_outcomes;

// Keeps sending small messages until a send fails (the page went away) or 20 s pass.
awaitable<Result<Reply>> hold_channel(CommandContext ctx, CommandArgs args) {
    const auto channel = args.channel("onData");
    const std::string key = args.text("key");
    Outcome outcome;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        const std::uint8_t bytes[] = {'t', 'i', 'c', 'k'};
        if (!ctx.app.send_channel(channel.id, bytes)) {
            outcome.failed = true;
            break;
        }
        ++outcome.sent;
        co_await sleep_for(20ms);
    }
    outcome.done = true;
    {
        std::lock_guard lock(g_outcomes_mutex);
        g_outcomes[key] = outcome;
    }
    co_return Reply::json_text(fmt::format(R"({{"sent":{},"failed":{}}})", outcome.sent, outcome.failed));
}

awaitable<Result<Reply>> channel_outcome(CommandContext, CommandArgs args) {
    const std::string key = args.text("key");
    Outcome outcome;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(g_outcomes_mutex);
            outcome = g_outcomes[key];
        }
        if (outcome.done) break;
        co_await sleep_for(20ms);
    }
    co_return Reply::json_text(
        fmt::format(R"({{"done":{},"failed":{},"sent":{}}})", outcome.done, outcome.failed, outcome.sent));
}

awaitable<Result<Reply>> emit_events(CommandContext ctx, CommandArgs args) {
    const std::string event = args.text("event");
    const std::uint64_t count = args.u64("count");
    for (std::uint64_t n = 1; n <= count; ++n) ctx.app.emit_json(event, fmt::format(R"({{"n":{}}})", n));
    co_return Reply::null();
}

// Answers null after `ms` milliseconds: a call that stays open while the page is quiet.
awaitable<Result<Reply>> wait_reply(CommandContext, CommandArgs args) {
    co_await sleep_for(std::chrono::milliseconds(args.u64("ms")));
    co_return Reply::null();
}

awaitable<Result<Reply>> raw_reply(CommandContext, CommandArgs args) {
    co_return Reply::raw_bytes(pattern(0, args.u64("size")));
}

awaitable<Result<Reply>> byte_list_reply(CommandContext, CommandArgs args) {
    auto bytes = pattern(0, args.u64("size"));
    co_return Reply::byte_list(std::move(bytes));
}

// The same bytes as the stream, copied in-process: the reference the bridge is measured against.
awaitable<Result<Reply>> copy_reference(CommandContext, CommandArgs args) {
    const std::uint64_t total = args.u64("totalBytes");
    const std::uint64_t chunk = std::max<std::uint64_t>(1, args.u64("chunkBytes"));
    const PatternSource source(std::min(chunk, total));
    std::vector<std::uint8_t> sink(total);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t sent = 0; sent < total;) {
        const std::uint64_t n = std::min(chunk, total - sent);
        auto bytes = source.at(sent, n);
        std::memcpy(sink.data() + sent, bytes.data(), n);
        sent += n;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    co_return Reply::json_text(fmt::format(R"({{"nanos":{},"check":{}}})", ns.count(), total ? sink[total - 1] : 0));
}

// The same file read by the same command, its bytes then sent through a Channel in messages of
// 1 MiB: the reference a byte answer of sftp_read_file_binary is measured against.
awaitable<Result<Reply>> read_file_to_channel(CommandContext ctx, CommandArgs args) {
    constexpr std::size_t kPiece = 1 << 20;
    const auto channel = args.channel("onData");
    json::object read_args{{"sessionId", args.text("sessionId")}, {"path", args.text("path")}};
    // Named before the await: g++ 12 destroys an aggregate temporary inside co_await twice.
    CommandCall call{"sftp_read_file_binary", json::value(std::move(read_args)), &ctx.state, &ctx.app, {}};
    CommandReply read = co_await run_in_place(std::move(call));
    if (!read.ok) co_return fail(read.error);
    const std::span<const std::uint8_t> bytes =
        read.raw ? std::span<const std::uint8_t>(*read.raw) : std::span<const std::uint8_t>();
    for (std::size_t at = 0; at < bytes.size(); at += kPiece)
        if (!ctx.app.send_channel(channel.id, bytes.subspan(at, std::min(kPiece, bytes.size() - at))))
            co_return fail("The channel closed");
    co_return Reply::json_text(fmt::format(R"({{"sent":{}}})", bytes.size()));
}

// Points the updater at a test server: its address and the one host packages may come from.
awaitable<Result<Reply>> set_update_source(CommandContext, CommandArgs args) {
    UpdateSettings settings = update_settings();
    settings.update_endpoint = args.text("endpoint");
    settings.allowed_update_hosts = {args.text("allowedHost")};
    settings.allowed_update_domain.clear();
    set_update_settings(std::move(settings));
    co_return Reply::null();
}

// Answers every later file dialog with `path` (an empty text cancels it), as a user would.
awaitable<Result<Reply>> answer_file_dialogs(CommandContext, CommandArgs args) {
    std::string path = args.text("path");
    platform::set_file_chooser([path](const platform::FileDialogRequest&) -> platform::FileDialogOutcome {
        if (path.empty()) return std::nullopt;
        return std::filesystem::path(path);
    });
    co_return Reply::null();
}

const bool registered = [] {
    using enum ArgType;
    // The test build never asks the real update service: until a test names its own server, the
    // check goes to a closed local port and fails at once.
    UpdateSettings nowhere;
    nowhere.update_endpoint = "https://127.0.0.1:9/update";
    set_update_settings(std::move(nowhere));
    add_test_command_spec({"test_answer_file_dialogs", {{"path", Text}}});
    add_test_command_spec({"test_set_update_source", {{"endpoint", Text}, {"allowedHost", Text}}});
    add_test_command_spec({"test_stream_channel", {{"onData", Channel}, {"totalBytes", U64}, {"chunkBytes", U64}}});
    add_test_command_spec({"test_hold_channel", {{"onData", Channel}, {"key", Text}}});
    add_test_command_spec({"test_channel_outcome", {{"key", Text}}});
    add_test_command_spec({"test_emit_events", {{"event", Text}, {"count", U64}}});
    add_test_command_spec({"test_wait", {{"ms", U64}}});
    add_test_command_spec({"test_raw_reply", {{"size", U64}}});
    add_test_command_spec({"test_byte_list", {{"size", U64}}});
    add_test_command_spec({"test_copy_reference", {{"totalBytes", U64}, {"chunkBytes", U64}}});
    add_test_command_spec({"test_read_file_to_channel", {{"sessionId", Text}, {"path", Text}, {"onData", Channel}}});
    register_command("test_stream_channel", stream_channel);
    register_command("test_hold_channel", hold_channel);
    register_command("test_channel_outcome", channel_outcome);
    register_command("test_emit_events", emit_events);
    register_command("test_wait", wait_reply);
    register_command("test_raw_reply", raw_reply);
    register_command("test_byte_list", byte_list_reply);
    register_command("test_copy_reference", copy_reference);
    register_command("test_read_file_to_channel", read_file_to_channel);
    register_command("test_set_update_source", set_update_source);
    register_command("test_answer_file_dialogs", answer_file_dialogs);
    return true;
}();

}  // namespace
}  // namespace quillora
