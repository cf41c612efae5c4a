// A shell's output: the bounded history, the channel that streams it to the page, and the rules
// by which the pump gathers small pieces of output before sending them on.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sinks.hpp"

namespace quillora {

// A byte ring that grows as needed; dropping the oldest bytes costs no copying.
class ByteRing {
public:
    explicit ByteRing(std::size_t capacity) : buffer_(capacity) {}
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return buffer_.size(); }
    std::uint8_t at(std::size_t index) const { return buffer_[(head_ + index) % buffer_.size()]; }
    void append(std::span<const std::uint8_t> bytes);
    void drop_front(std::size_t count);
    std::vector<std::uint8_t> copy() const;

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct TerminalOutput {
    static constexpr std::size_t kInitialCapacity = 262'144;
    static constexpr std::size_t kHistoryLimit = 327'680;
    static constexpr std::size_t kMinimumCut = 65'536;

    std::mutex mutex;
    ByteRing history{kInitialCapacity};
    std::optional<ChannelRef> output_channel;
};

// Appends a flushed chunk and keeps the history within its limit, cut at a character start.
void append_history(ByteRing& history, std::span<const std::uint8_t> chunk);

// Copies the history and makes `channel` the one later chunks go to, in one lock hold, so every
// chunk is either in the copy or sent through the channel.
std::vector<std::uint8_t> snapshot_session_output(TerminalOutput& output, ChannelRef channel);
std::vector<std::uint8_t> copy_history(TerminalOutput& output);

// Output the page's queue had no room for: in the history already, still due to its channel.
struct HeldOutput {
    ChannelRef channel;
    std::vector<std::uint8_t> bytes;
};

// Moves a chunk into the history, then to the attached channel or else to the sink as text. While
// the page's queue is full the chunk comes back, to be offered again once `on_room` was called.
std::optional<HeldOutput> flush_terminal_output(TerminalOutput& output, const TerminalSink& sink,
                                                const std::string& session_id, std::vector<std::uint8_t> chunk,
                                                const std::function<void()>& on_room = {});
// Offers held output again. It goes nowhere once another channel was attached: that one's copy of
// the history holds it.
std::optional<HeldOutput> offer_held_output(TerminalOutput& output, const TerminalSink& sink, HeldOutput held,
                                            const std::function<void()>& on_room);

// Synchronized-update markers (ESC [ ? 2026 h / l), also when split between chunks.
struct SyncTracker {
    std::uint8_t tail[7] = {};
    std::size_t tail_size = 0;
    bool in_sync = false;
};
// Scans one chunk; true when an end marker was seen in it.
bool track_synchronized_output(SyncTracker& tracker, std::span<const std::uint8_t> chunk);

// The pump's gathering of output between flushes.
class OutputCoalescer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kForceFlushBytes = 131'072;
    static constexpr std::size_t kSmallChunk = 128;
    static constexpr std::size_t kPendingReserve = 65'536;
    static constexpr auto kBurstWait = std::chrono::microseconds(750);
    static constexpr auto kSyncWait = std::chrono::milliseconds(4);

    OutputCoalescer() { pending_.reserve(kPendingReserve); }
    // Adds a chunk; true when the pending output must be flushed now.
    bool add(std::span<const std::uint8_t> chunk, Clock::time_point now);
    // True once the deadline has passed; a synchronized block then counts as ended.
    bool deadline_passed(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    bool empty() const { return pending_.empty(); }
    bool in_sync() const { return sync_.in_sync; }
    // Hands over the pending bytes and starts a fresh buffer.
    std::vector<std::uint8_t> take();

private:
    std::vector<std::uint8_t> pending_;
    std::optional<Clock::time_point> deadline_;
    SyncTracker sync_;
};

}  // namespace quillora
