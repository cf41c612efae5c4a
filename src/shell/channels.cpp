/*
 * Queues byte messages from many threads and hands them to the page in batches on the main thread.
 * Queueing arms one GLib idle source, which takes messages from the front of the queue while batch
 * size and ring space allow, writes them to the ring or inline, and passes the batch on. The
 * page's acknowledgement frees ring space and restarts a stalled queue. The mutex guards the queue
 * and channel maps and is released before any callback runs; a generation number separates one
 * page's tickets from the next one's.
 */
#include "shell/channels.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace quillora::shell {

// The constructing thread is remembered as the main thread, the one send never blocks, so the hub
// must be built there.
ChannelHub::ChannelHub(Deliver deliver, ChannelLimits limits)
    : deliver_(std::move(deliver)),
      limits_(limits),
      main_thread_(std::this_thread::get_id()),
      ring_(limits.ring_bytes) {}

// The idle source holds a raw pointer to this hub and must not outlive it.
ChannelHub::~ChannelHub() {
    std::lock_guard lock(mutex_);
    if (flush_source_) g_source_remove(flush_source_);
}

// Repeated references to one number give the same id. A closed channel gives 0, which is never
// open because ids start at 1.
std::uint64_t ChannelHub::reference(std::uint64_t local_id) {
    std::lock_guard lock(mutex_);
    auto it = by_local_.find(local_id);
    if (it != by_local_.end()) return it->second;
    const std::uint64_t id = next_id_++;
    by_local_.emplace(local_id, id);
    open_.emplace(id, local_id);
    return id;
}

bool ChannelHub::send(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    // The main thread is the one that empties the queue: it never waits.
    if (std::this_thread::get_id() != main_thread_)
        room_.wait(lock, [&] { return queued_bytes_ < limits_.queue_bytes || !open_.contains(id); });
    // Looked up after the wait, since the channel may have closed meanwhile.
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    pending_.push_back({it->second, {bytes.begin(), bytes.end()}, nullptr, 0, 0});
    // The limit is a threshold, not a cap: a message is admitted whenever the queue is below it,
    // even if its own size carries the total past it.
    queued_bytes_ += bytes.size();
    schedule_locked();
    return true;
}

ChannelHub::Offer ChannelHub::offer(std::uint64_t id, std::span<const std::uint8_t> bytes,
                                    std::function<void()> on_room) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return Offer::Gone;
    if (queued_bytes_ >= limits_.queue_bytes) {
        // The refused bytes are not kept; the caller has to offer them again once woken.
        if (on_room) room_waiters_.push_back(std::move(on_room));
        return Offer::Full;
    }
    pending_.push_back({it->second, {bytes.begin(), bytes.end()}, nullptr, 0, 0});
    queued_bytes_ += bytes.size();
    schedule_locked();
    return Offer::Sent;
}

// Call with the mutex held, but run the result after unlocking: a wake-up that calls offer would
// otherwise lock the same mutex twice. The list is emptied here, so each registration fires once.
std::vector<std::function<void()>> ChannelHub::take_waiters_locked(bool always) {
    if (!always && queued_bytes_ >= limits_.queue_bytes) return {};
    return std::exchange(room_waiters_, {});
}

namespace {

void wake_all(std::vector<std::function<void()>> waiters) {
    for (auto& wake : waiters) wake();
}

}  // namespace

bool ChannelHub::send_reply(std::uint64_t call_number, Answer bytes) {
    std::lock_guard lock(mutex_);
    if (page_ == 0 || !bytes) return false;
    // Pieces that fit the ring, so each goes through it rather than inline.
    const std::size_t piece =
        std::max<std::size_t>(1, ring_.size() ? std::min(limits_.batch_bytes, ring_.size()) : limits_.batch_bytes);
    for (std::size_t at = 0; at < bytes->size(); at += piece) {
        const std::size_t n = std::min(piece, bytes->size() - at);
        // Pieces share ownership of the answer instead of copying it. They count towards
        // queued_bytes_ but are not held back by the queue limit.
        pending_.push_back({call_number, {}, bytes, at, n});
        queued_bytes_ += n;
    }
    schedule_locked();
    return true;
}

void ChannelHub::close(std::uint64_t local_id) {
    std::unique_lock lock(mutex_);
    auto it = by_local_.find(local_id);
    if (it == by_local_.end()) return;
    open_.erase(it->second);
    std::erase_if(pending_, [&](const Queued& m) {
        if (m.local_id != local_id) return false;
        queued_bytes_ -= m.size();
        return true;
    });
    // The number stays taken, so a late reference to it cannot reopen the channel.
    it->second = 0;
    // Senders blocked on this channel see it missing from open_ and return false.
    room_.notify_all();
    // Whoever waits learns on its next offer whether its own channel is the one gone.
    auto waiters = take_waiters_locked(true);
    lock.unlock();
    wake_all(std::move(waiters));
}

void ChannelHub::close_all() {
    std::unique_lock lock(mutex_);
    close_all_locked();
    auto waiters = take_waiters_locked(true);
    lock.unlock();
    wake_all(std::move(waiters));
}

void ChannelHub::new_page(std::uint64_t page, bool ring_mapped) {
    std::unique_lock lock(mutex_);
    // Has to precede the two assignments below, because it clears ring_mapped_.
    close_all_locked();
    page_ = page;
    ring_mapped_ = ring_mapped;
    auto waiters = take_waiters_locked(true);
    lock.unlock();
    wake_all(std::move(waiters));
}

void ChannelHub::ring_mapped(std::uint64_t page) {
    std::lock_guard lock(mutex_);
    // A late notice from an earlier document must not switch the ring on for the current one.
    if (page == page_) ring_mapped_ = true;
}

// Needs the mutex held. next_id_ is deliberately left alone: ids of the old page stay unknown, so
// late sends to them fail instead of reaching a new channel.
void ChannelHub::close_all_locked() {
    open_.clear();
    by_local_.clear();
    pending_.clear();
    queued_bytes_ = 0;
    // Whatever the old page still had to read is never read now; its acknowledgements no longer count.
    ring_.reset();
    ring_mapped_ = false;
    ++generation_;
    room_.notify_all();
}

void ChannelHub::delivered(Ticket ticket) {
    std::lock_guard lock(mutex_);
    // An older ticket's ring_end refers to the ring as it was before the reset.
    if (ticket.generation != generation_) return;
    ring_.release_to(ticket.ring_end);
    // A flush that stops for lack of ring room does not rearm itself; this is what resumes it.
    if (!pending_.empty()) schedule_locked();
}

std::size_t ChannelHub::queued_bytes() {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
}

void ChannelHub::schedule_locked() {
    if (flush_source_) return;
    flush_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_flush, this, nullptr);
}

int ChannelHub::on_flush(void* self) {
    auto* hub = static_cast<ChannelHub*>(self);
    {
        std::lock_guard lock(hub->mutex_);
        // Cleared before flushing, so a message queued during the flush can arm a new source; this
        // one is removed on return.
        hub->flush_source_ = 0;
    }
    hub->flush();
    return G_SOURCE_REMOVE;
}

void ChannelHub::flush() {
    while (flush_one(false)) {}
}

void ChannelHub::flush_all() {
    while (flush_one(true)) {}
}

// Hands over one batch; true when it took something and more is queued.
bool ChannelHub::flush_one(bool everything) {
    Batch batch;
    std::vector<Queued> taken;
    std::vector<bool> in_ring;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        std::size_t room = ring_mapped_ ? ring_.room() : 0, size = 0;
        while (!pending_.empty()) {
            const std::size_t n = pending_.front().size();
            // The first message is taken whatever its size, or one larger than a batch would block
            // the queue forever. Two of 600 KiB under a 1 MiB limit leave in separate batches.
            if (!taken.empty() && size + n > limits_.batch_bytes) break;
            const bool ring = n > 0 && n <= room;
            // Too big for the ring ever, empty, no ring, or due now: inline. Otherwise it waits for room.
            if (!ring && !(n > ring_.size() || n == 0 || !ring_mapped_ || everything)) break;
            // Room is only reckoned here; the bytes are written after the lock is released, so
            // senders are not held up by the copying.
            if (ring) room -= n;
            size += n;
            in_ring.push_back(ring);
            taken.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
        // Either the queue is empty or its front message waits for ring room; false ends the flush
        // loop in both cases.
        if (taken.empty()) return false;
        queued_bytes_ -= size;
        batch.page = page_;
        batch.ticket.generation = generation_;
        room_.notify_all();
        waiters = take_waiters_locked(false);
    }
    wake_all(std::move(waiters));
    batch.messages.reserve(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        Queued& m = taken[i];
        Delivery d;
        d.local_id = m.local_id;
        if (m.answer) {
            d.answer_length = m.answer->size();
            d.answer_offset = m.answer_offset;
        }
        if (in_ring[i]) {
            d.ring_length = m.size();
            d.ring_offset = ring_.write(m.view());
        } else if (m.answer) {
            auto piece = m.view();
            d.inline_bytes.assign(piece.begin(), piece.end());
        } else {
            // A channel message owns its bytes and can give them away; an answer's are shared and
            // const, hence the copy above.
            d.inline_bytes = std::move(m.bytes);
        }
        batch.messages.push_back(std::move(d));
    }
    // Read after the last write, so acknowledging this batch releases all its ring bytes at once.
    batch.ticket.ring_end = ring_.written();
    const bool more = [&] {
        std::lock_guard lock(mutex_);
        return !pending_.empty();
    }();
    deliver_(std::move(batch));
    return more;
}

}  // namespace quillora::shell
