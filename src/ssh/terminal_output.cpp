/*
 * Carries shell output to the terminal page and keeps a bounded history for pages that attach
 * later. OutputCoalescer gathers raw chunks and says when to send them; flush_terminal_output
 * records a chunk in the history, then sends it to the attached channel or, without one, as a text
 * event. A full channel hands the bytes back as HeldOutput, to be retried through
 * offer_held_output. The mutex in TerminalOutput guards history and channel together, which keeps
 * a newly attached page from missing or repeating output.
 */
#include "ssh/terminal_output.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"

namespace quillora {

// Growing lays the content out from index 0, hence the head reset. Otherwise the write may wrap:
// with 8 bytes of room, head 6 and size 1, three new bytes start at 7, so one goes there and two
// go to the front.
void ByteRing::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > buffer_.size()) {
        std::vector<std::uint8_t> grown = copy();
        grown.resize(std::max(buffer_.size() * 2, size_ + bytes.size()));
        buffer_ = std::move(grown);
        head_ = 0;
    }
    std::size_t tail = (head_ + size_) % buffer_.size();
    std::size_t first = std::min(bytes.size(), buffer_.size() - tail);
    std::memcpy(buffer_.data() + tail, bytes.data(), first);
    std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
}

void ByteRing::drop_front(std::size_t count) {
    count = std::min(count, size_);
    // Emptying the ring resets the head, which also avoids a modulo by zero when no buffer was
    // ever allocated.
    head_ = size_ == count ? 0 : (head_ + count) % buffer_.size();
    size_ -= count;
}

std::vector<std::uint8_t> ByteRing::copy() const {
    if (size_ == 0) return {};  // memcpy may not be given the null data of an empty vector
    std::vector<std::uint8_t> out(size_);
    std::size_t first = std::min(size_, buffer_.size() - head_);
    std::memcpy(out.data(), buffer_.data() + head_, first);
    std::memcpy(out.data() + first, buffer_.data(), size_ - first);
    return out;
}

void append_history(ByteRing& history, std::span<const std::uint8_t> chunk) {
    history.append(chunk);
    if (history.size() <= TerminalOutput::kHistoryLimit) return;
    // Drop at least the minimum, and always enough to get back within the limit, even when one
    // chunk is larger than the minimum.
    std::size_t cut = std::max(TerminalOutput::kMinimumCut, history.size() - TerminalOutput::kHistoryLimit);
    while (cut < history.size() && (history.at(cut) & 0xC0) == 0x80) ++cut;
    // The cut has moved past UTF-8 continuation bytes, so the history does not start inside a
    // character: a cut landing on the second byte of C3 A9 drops that byte too.
    history.drop_front(cut);
}

// Attaching and copying share one lock: a chunk flushed before is in the copy, one flushed after
// goes to this channel. A channel attached earlier is replaced.
std::vector<std::uint8_t> snapshot_session_output(TerminalOutput& output, ChannelRef channel) {
    std::lock_guard guard(output.mutex);
    output.output_channel = channel;
    return output.history.copy();
}

std::vector<std::uint8_t> copy_history(TerminalOutput& output) {
    std::lock_guard guard(output.mutex);
    return output.history.copy();
}

namespace {

std::optional<HeldOutput> offer_to_channel(TerminalOutput& output, const TerminalSink& sink, ChannelRef channel,
                                           std::vector<std::uint8_t> bytes, const std::function<void()>& on_room) {
    // Called without the mutex held. When the channel is gone the bytes are dropped, as the
    // history took them in before they were first offered.
    switch (sink.bytes(channel, bytes, on_room)) {
        case ChannelOffer::Sent: return std::nullopt;
        case ChannelOffer::Full: return HeldOutput{channel, std::move(bytes)};
        case ChannelOffer::Gone: break;
    }
    // Detach only the channel that failed: one attached meanwhile stays.
    std::lock_guard guard(output.mutex);
    if (output.output_channel && output.output_channel->id == channel.id) output.output_channel.reset();
    return std::nullopt;
}

}  // namespace

std::optional<HeldOutput> flush_terminal_output(TerminalOutput& output, const TerminalSink& sink,
                                                const std::string& session_id, std::vector<std::uint8_t> chunk,
                                                const std::function<void()>& on_room) {
    if (chunk.empty()) return std::nullopt;
    std::optional<ChannelRef> channel;
    {
        std::lock_guard guard(output.mutex);
        append_history(output.history, chunk);
        channel = output.output_channel;
        // The event goes out before a page that attaches now gets its copy of the history, which
        // holds this chunk already: the page never receives it a second time, after that copy.
        if (!channel) {
            sink.text(session_id,
                      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())));
            return std::nullopt;
        }
    }
    return offer_to_channel(output, sink, *channel, std::move(chunk), on_room);
}

// Held bytes are dropped once their channel was replaced or detached, since a page attached since
// then got them with its snapshot. Offer them before flushing newer output, or the channel may
// receive bytes out of order.
std::optional<HeldOutput> offer_held_output(TerminalOutput& output, const TerminalSink& sink, HeldOutput held,
                                            const std::function<void()>& on_room) {
    {
        std::lock_guard guard(output.mutex);
        if (!output.output_channel || output.output_channel->id != held.channel.id) return std::nullopt;
    }
    return offer_to_channel(output, sink, held.channel, std::move(held.bytes), on_room);
}

namespace {

// Both markers are eight bytes long and differ in the last one only; the sizes 7, 8 and 14 used
// below depend on that length.
constexpr std::uint8_t kBegin[8] = {0x1B, '[', '?', '2', '0', '2', '6', 'h'};
constexpr std::uint8_t kEnd[8] = {0x1B, '[', '?', '2', '0', '2', '6', 'l'};

// Applies a marker at p, if one starts there; true when one did.
bool match_marker(const std::uint8_t* p, SyncTracker& tracker, bool& end_seen) {
    // Reads eight bytes from p, so callers check that many remain. The last marker seen decides
    // in_sync, while end_seen stays set once an end was found.
    if (std::memcmp(p, kBegin, 8) == 0) {
        tracker.in_sync = true;
        return true;
    }
    if (std::memcmp(p, kEnd, 8) == 0) {
        tracker.in_sync = false;
        end_seen = true;
        return true;
    }
    return false;
}

}  // namespace

bool track_synchronized_output(SyncTracker& tracker, std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return false;
    bool end_seen = false;
    // Seven kept bytes cannot hold a whole marker, so none is counted twice. If a chunk ended
    // after three bytes of a marker, those close the tail and the next five open this chunk. This
    // runs before the main scan to apply markers in stream order.
    if (tracker.tail_size > 0) {
        // Only markers that straddle the previous chunk and this one.
        std::uint8_t window[14];
        std::size_t head = std::min<std::size_t>(7, chunk.size());
        std::memcpy(window, tracker.tail, tracker.tail_size);
        std::memcpy(window + tracker.tail_size, chunk.data(), head);
        std::size_t length = tracker.tail_size + head;
        for (std::size_t i = 0; i + 8 <= length; ++i) match_marker(window + i, tracker, end_seen);
    }
    for (std::size_t i = 0; i + 8 <= chunk.size();) {
        // The length is the number of positions where a whole marker still fits: 10 bytes from
        // index 0 leave three, 0 to 2.
        const void* esc = std::memchr(chunk.data() + i, 0x1B, chunk.size() - 8 - i + 1);
        if (!esc) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - chunk.data());
        i += match_marker(chunk.data() + i, tracker, end_seen) ? 8 : 1;
    }
    if (chunk.size() >= 7) {
        std::memcpy(tracker.tail, chunk.data() + chunk.size() - 7, 7);
        tracker.tail_size = 7;
    } else {
        // A short chunk is joined to the old tail and the last seven bytes are kept, so a marker
        // arriving byte by byte is still found.
        std::uint8_t joined[14];
        std::memcpy(joined, tracker.tail, tracker.tail_size);
        std::memcpy(joined + tracker.tail_size, chunk.data(), chunk.size());
        std::size_t length = tracker.tail_size + chunk.size();
        std::size_t keep = std::min<std::size_t>(7, length);
        std::memcpy(tracker.tail, joined + length - keep, keep);
        tracker.tail_size = keep;
    }
    return end_seen;
}

// Returns true when the caller should take() the pending bytes now. The size limit comes first, so
// even an unfinished synchronized update cannot grow without bound.
bool OutputCoalescer::add(std::span<const std::uint8_t> chunk, Clock::time_point now) {
    const bool end_seen = track_synchronized_output(sync_, chunk);
    const std::size_t old_length = pending_.size();
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    if (pending_.size() >= kForceFlushBytes) return true;
    if (sync_.in_sync) {
        // Later chunks do not push an existing deadline back, so a steady stream cannot postpone
        // the flush.
        if (!deadline_) deadline_ = now + kSyncWait;
        return false;
    }
    // A key echo goes out at once; bursts wait a moment to travel together.
    if (end_seen || (old_length == 0 && chunk.size() <= kSmallChunk)) return true;
    if (!deadline_) deadline_ = now + kBurstWait;
    return false;
}

bool OutputCoalescer::deadline_passed(Clock::time_point now) {
    if (!deadline_ || now < *deadline_) return false;
    deadline_.reset();
    // Leaving the synchronized state keeps a program that never sends the end marker from delaying
    // all further output.
    sync_.in_sync = false;
    return true;
}

// The swap leaves the reserved empty buffer in pending_ for the next chunks. Marker tracking is
// untouched, so a marker split across two flushes is still recognized.
std::vector<std::uint8_t> OutputCoalescer::take() {
    deadline_.reset();
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kPendingReserve);
    chunk.swap(pending_);
    return chunk;
}

}  // namespace quillora
