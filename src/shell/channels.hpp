// Byte channels from the backend to the page. The page names its channels with its own numbers;
// the host gives each a program-wide id, so a page that reloads never receives an older page's
// bytes. Messages of all channels wait in one queue, in send order, and leave for the page in
// batches, through a ring of memory shared with the page (shared_ring.hpp); a message that does not
// fit there travels inline. Memory stays bounded: the ring holds what the page has not yet
// acknowledged, and while the queue is full a sender either waits (send) or is told so and woken
// once there is room (offer): a connection's loop, which must never stall, offers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "shell/shared_ring.hpp"

namespace quillora::shell {

struct ChannelLimits {
    std::size_t ring_bytes = 8 << 20;
    std::size_t batch_bytes = 1 << 20;  // per delivery
    std::size_t queue_bytes = 8 << 20;  // a sender waits at this much
};

class ChannelHub {
public:
    // One message as it leaves: in the ring when ring_length is not 0, else inline.
    struct Delivery {
        std::uint64_t local_id = 0;  // the page's channel number
        std::uint64_t ring_offset = 0;
        std::uint64_t ring_length = 0;
        std::vector<std::uint8_t> inline_bytes;
        // A piece of a byte answer: the whole answer's length and where the piece sits in it, so
        // the page can copy each piece straight into one array; 0 for channel messages.
        std::uint64_t answer_length = 0;
        std::uint64_t answer_offset = 0;
    };
    struct Ticket {
        std::uint64_t generation = 0;
        std::uint64_t ring_end = 0;
    };
    struct Batch {
        std::uint64_t page = 0;  // the document the messages are for
        std::vector<Delivery> messages;
        Ticket ticket;  // back to delivered() once the page has taken them
    };
    // Hands a batch to the page; main thread.
    using Deliver = std::function<void(Batch batch)>;

    explicit ChannelHub(Deliver deliver, ChannelLimits limits = {});
    ~ChannelHub();
    ChannelHub(const ChannelHub&) = delete;
    ChannelHub& operator=(const ChannelHub&) = delete;

    const SharedRing& ring() const { return ring_; }

    // Main thread. The program-wide id of the current page's channel `local_id`.
    std::uint64_t reference(std::uint64_t local_id);
    // Any thread. Queues one message; false when the channel is unknown, closed or its page is gone.
    // Off the main thread it first waits while the queue is full.
    bool send(std::uint64_t id, std::span<const std::uint8_t> bytes);
    // Any thread, never waits. While the queue is full the message is refused (Full) and `on_room`
    // is called once, on the main thread and outside the hub's lock, when there is room again or
    // the channel closed.
    enum class Offer { Sent, Full, Gone };
    Offer offer(std::uint64_t id, std::span<const std::uint8_t> bytes, std::function<void()> on_room);
    // Main thread. A command's byte answer to the page's call `call_number`, queued like channel
    // messages in pieces that each fit one delivery; the page gathers them by that number. The
    // pieces keep the answer's own bytes until they are in the ring. False when there is no page.
    using Answer = std::shared_ptr<const std::vector<std::uint8_t>>;
    bool send_reply(std::uint64_t call_number, Answer bytes);
    // Main thread. The page closed one channel.
    void close(std::uint64_t local_id);
    // Main thread. The page is gone: every channel closes and nothing more is delivered to it.
    void close_all();
    // Main thread. The main frame has a new document `page`: the old one's channels close. Whether
    // the page has the ring mapped; until it has, messages travel inline.
    void new_page(std::uint64_t page, bool ring_mapped);
    // Main thread. The page `page` has mapped the ring now.
    void ring_mapped(std::uint64_t page);
    // Main thread. The page took the batch with this ticket.
    void delivered(Ticket ticket);
    // Main thread. Hands the page what fits in the ring, batch by batch.
    void flush();
    // Main thread. Hands the page every queued message now, inline what does not fit.
    void flush_all();

    // Bytes waiting to leave.
    std::size_t queued_bytes();

private:
    static int on_flush(void* self);
    void schedule_locked();
    // The wake-ups due now: all of them when `always`, else once the queue has room.
    std::vector<std::function<void()>> take_waiters_locked(bool always);
    void close_all_locked();
    bool flush_one(bool everything);

    Deliver deliver_;
    const ChannelLimits limits_;
    const std::thread::id main_thread_;
    SharedRing ring_;  // main thread only
    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<std::function<void()>> room_waiters_;
    std::uint64_t next_id_ = 1;
    std::uint64_t generation_ = 1;  // of the page; tickets carry it
    std::uint64_t page_ = 0;
    bool ring_mapped_ = false;
    std::map<std::uint64_t, std::uint64_t> open_;      // program-wide id -> the page's number
    std::map<std::uint64_t, std::uint64_t> by_local_;  // the page's number -> program-wide id
    struct Queued {
        std::uint64_t local_id;
        std::vector<std::uint8_t> bytes;  // a channel message
        Answer answer;                    // or a piece of this byte answer
        std::size_t answer_offset = 0, answer_piece = 0;

        std::size_t size() const { return answer ? answer_piece : bytes.size(); }
        std::span<const std::uint8_t> view() const {
            return answer ? std::span(*answer).subspan(answer_offset, answer_piece) : std::span(bytes);
        }
    };
    std::deque<Queued> pending_;
    std::size_t queued_bytes_ = 0;
    unsigned flush_source_ = 0;
};

}  // namespace quillora::shell
