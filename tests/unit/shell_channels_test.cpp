// Byte channels on the host side: order, the shared ring and its room, inline messages, waiting
// senders, and what a page that went away still receives (nothing).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "shell/channels.hpp"

namespace quillora::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Received = std::vector<std::pair<std::uint64_t, Bytes>>;

Bytes bytes_of(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// The host with a page that reads each batch as the page's extension does, from the ring or inline.
struct Page {
    explicit Page(ChannelLimits limits = {}) : hub([this](ChannelHub::Batch b) { take(std::move(b)); }, limits) {
        hub.new_page(1, true);
    }

    void take(ChannelHub::Batch batch) {
        const SharedRing& ring = hub.ring();
        for (const auto& m : batch.messages) {
            Bytes bytes = m.inline_bytes;
            if (m.ring_length > 0) {
                EXPECT_TRUE(m.inline_bytes.empty());
                for (std::uint64_t i = 0; i < m.ring_length; ++i)
                    bytes.push_back(ring.data()[(m.ring_offset + i) % ring.size()]);
            }
            received.emplace_back(m.local_id, std::move(bytes));
            in_ring.push_back(m.ring_length > 0);
            places.emplace_back(m.answer_length, m.answer_offset);
        }
        pages.push_back(batch.page);
        tickets.push_back(batch.ticket);
    }
    // The page answers every batch it has.
    void acknowledge() {
        for (auto t : tickets) hub.delivered(t);
        tickets.clear();
    }

    Received received;
    std::vector<bool> in_ring;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> places;  // (answer length, offset in it)
    std::vector<std::uint64_t> pages;
    std::vector<ChannelHub::Ticket> tickets;
    ChannelHub hub;
};

constexpr ChannelLimits kSmall{.ring_bytes = 1000, .batch_bytes = 1000, .queue_bytes = 100000};

TEST(ShellChannels, MessagesReachThePageInSendOrderThroughTheRing) {
    Page p;
    p.hub.new_page(77, true);
    const auto one = p.hub.reference(1), two = p.hub.reference(2);
    EXPECT_EQ(p.hub.reference(1), one);  // the same page number keeps its id
    EXPECT_NE(one, two);
    const Bytes a{0, 255}, b{'h', 'i', '!'}, c = bytes_of(70000, 3);
    EXPECT_TRUE(p.hub.send(one, a));
    EXPECT_TRUE(p.hub.send(two, b));
    EXPECT_TRUE(p.hub.send(one, c));
    p.hub.flush();
    EXPECT_EQ(p.received, (Received{{1, a}, {2, b}, {1, c}}));
    EXPECT_EQ(p.in_ring, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(p.pages, std::vector<std::uint64_t>{77});
    p.hub.flush();
    EXPECT_EQ(p.pages.size(), 1u);  // nothing new, nothing sent
}

TEST(ShellChannels, SendsFailOnceThePageIsGoneOrClosedTheChannel) {
    Page p;
    const auto first = p.hub.reference(1), second = p.hub.reference(2);
    const Bytes a{1};
    EXPECT_FALSE(p.hub.send(first + 100, a));  // never referenced
    EXPECT_TRUE(p.hub.send(second, a));
    p.hub.close(2);
    EXPECT_FALSE(p.hub.send(second, a));
    EXPECT_EQ(p.hub.reference(2), 0u);  // a closed number cannot be reopened by this page
    EXPECT_TRUE(p.hub.send(first, a));
    p.hub.new_page(5, true);  // the page reloaded
    EXPECT_FALSE(p.hub.send(first, a));
    p.hub.flush();
    EXPECT_TRUE(p.received.empty());  // queued messages of the old page are dropped
    // The new page numbers its channels from 1 again and gets new ids.
    const auto again = p.hub.reference(1);
    EXPECT_NE(again, first);
    EXPECT_TRUE(p.hub.send(again, a));
    p.hub.close_all();  // its web process ended
    EXPECT_FALSE(p.hub.send(again, a));
}

TEST(ShellChannels, TheRingFillsUpWrapsAroundAndFreesOnlyWhatThePageAcknowledged) {
    Page p(kSmall);
    const auto id = p.hub.reference(1);
    std::vector<Bytes> sent;
    for (std::uint8_t i = 0; i < 7; ++i) {
        sent.push_back(bytes_of(300, i * 40));
        ASSERT_TRUE(p.hub.send(id, sent.back()));
    }
    p.hub.flush();
    ASSERT_EQ(p.received.size(), 3u);  // 900 bytes in; the next 300 do not fit
    p.hub.flush();
    EXPECT_EQ(p.received.size(), 3u);

    p.acknowledge();
    p.hub.flush();  // the next three wrap past the ring's end
    ASSERT_EQ(p.received.size(), 6u);
    p.acknowledge();
    p.hub.flush();
    ASSERT_EQ(p.received.size(), 7u);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(p.received[i].second, sent[i]) << i;
    EXPECT_EQ(p.in_ring, std::vector<bool>(7, true));
}

TEST(ShellChannels, AnAnswerFromThePageBeforeItReloadedFreesNothing) {
    Page p(kSmall);
    p.hub.send(p.hub.reference(1), bytes_of(300, 1));
    p.hub.flush();
    const auto old_ticket = p.tickets.front();
    p.hub.new_page(2, true);
    p.hub.send(p.hub.reference(1), bytes_of(900, 2));
    p.hub.send(p.hub.reference(1), bytes_of(300, 3));
    p.hub.flush();
    p.hub.delivered(old_ticket);
    p.hub.flush();
    EXPECT_EQ(p.received.size(), 2u);  // the last 300 bytes still wait for room
}

TEST(ShellChannels, WhatTheRingCannotHoldTravelsInlineInOrder) {
    Page p(kSmall);
    const auto id = p.hub.reference(1);
    const Bytes big = bytes_of(1500, 9), empty, small = bytes_of(600, 4), second = bytes_of(600, 5);
    for (const Bytes* b : {&big, &empty, &small, &second}) ASSERT_TRUE(p.hub.send(id, *b));
    p.hub.flush();  // the big and the empty message inline, the small one in the ring; the last waits
    EXPECT_EQ(p.in_ring, (std::vector<bool>{false, false, true}));
    // Before a command answers, everything it sent goes out: what has no room goes inline.
    p.hub.flush_all();
    EXPECT_EQ(p.received, (Received{{1, big}, {1, empty}, {1, small}, {1, second}}));
    EXPECT_EQ(p.in_ring, (std::vector<bool>{false, false, true, false}));
}

TEST(ShellChannels, UntilThePageHasMappedTheRingMessagesTravelInline) {
    Page p(kSmall);
    p.hub.new_page(3, false);  // a fresh web process: the ring is on its way
    const Bytes a = bytes_of(100, 1), b = bytes_of(100, 2), c = bytes_of(100, 3);
    p.hub.send(p.hub.reference(1), a);
    p.hub.flush();
    p.hub.ring_mapped(2);  // an answer meant for the document before
    p.hub.send(p.hub.reference(1), b);
    p.hub.flush();
    p.hub.ring_mapped(3);
    p.hub.send(p.hub.reference(1), c);
    p.hub.flush();
    EXPECT_EQ(p.received, (Received{{1, a}, {1, b}, {1, c}}));
    EXPECT_EQ(p.in_ring, (std::vector<bool>{false, false, true}));
    p.hub.close_all();  // the web process ended: its successor maps the ring anew
    p.hub.send(p.hub.reference(1), a);
    p.hub.flush();
    EXPECT_EQ(p.in_ring.back(), false);
}

// A command's byte answer bigger than the ring: pieces that each fit it, in order behind what the
// channels sent before, numbered by the page's call, each naming its place in the whole answer so
// the page fills one array; none without a page.
TEST(ShellChannels, AByteAnswerGoesThroughTheRingInPiecesAfterEarlierMessages) {
    Page p(kSmall);
    const auto id = p.hub.reference(1);
    const Bytes before = bytes_of(200, 1), answer = bytes_of(2300, 2);
    ASSERT_TRUE(p.hub.send(id, before));
    ASSERT_TRUE(p.hub.send_reply(42, std::make_shared<const Bytes>(answer)));
    ASSERT_TRUE(p.hub.send(id, before));
    Bytes gathered;
    for (int round = 0; round < 10 && gathered.size() < answer.size(); ++round) {
        p.hub.flush();
        p.acknowledge();
        gathered.clear();
        for (const auto& [local, bytes] : p.received)
            if (local == 42) gathered.insert(gathered.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(gathered, answer);
    ASSERT_GE(p.received.size(), 2u);
    EXPECT_EQ(p.received.front(), (std::pair<std::uint64_t, Bytes>{1, before}));
    EXPECT_EQ(p.received.back(), (std::pair<std::uint64_t, Bytes>{1, before}));
    EXPECT_EQ(p.in_ring, std::vector<bool>(p.received.size(), true));
    for (const auto& [local, bytes] : p.received) EXPECT_LE(bytes.size(), kSmall.ring_bytes);
    // Each piece lands where it says in one array of the answer's length; channel messages name none.
    Bytes placed(answer.size());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < p.received.size(); ++i) {
        const auto& [local, bytes] = p.received[i];
        const auto [length, offset] = p.places[i];
        if (local != 42) {
            EXPECT_EQ(p.places[i], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
            continue;
        }
        EXPECT_EQ(length, answer.size());
        EXPECT_EQ(offset, next);
        ASSERT_LE(offset + bytes.size(), placed.size());
        std::copy(bytes.begin(), bytes.end(), placed.begin() + static_cast<std::ptrdiff_t>(offset));
        next = offset + bytes.size();
    }
    EXPECT_EQ(placed, answer);

    ChannelHub no_page([](ChannelHub::Batch) {}, kSmall);
    EXPECT_FALSE(no_page.send_reply(42, std::make_shared<const Bytes>(answer)));
}

TEST(ShellChannels, BatchesStayWithinTheirSize) {
    Page p({.ring_bytes = 10000, .batch_bytes = 1000, .queue_bytes = 100000});
    const auto id = p.hub.reference(1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.hub.send(id, bytes_of(400, i)));
    p.hub.flush();
    ASSERT_EQ(p.tickets.size(), 3u);  // 2 + 2 + 1 messages
    EXPECT_EQ(p.received.size(), 5u);
}

TEST(ShellChannels, ASenderWaitsWhileTheQueueIsFullUntilThePageTakesItOrGoes) {
    Page p({.ring_bytes = 10000, .batch_bytes = 1000, .queue_bytes = 1000});
    const auto id = p.hub.reference(1);
    std::atomic<int> attempts = 0;
    std::atomic<bool> done = false;
    std::vector<Bytes> sent;
    for (int i = 0; i < 10; ++i) sent.push_back(bytes_of(400, i));
    std::jthread sender([&] {
        for (const auto& b : sent) {
            ++attempts;
            if (!p.hub.send(id, b)) break;
        }
        done = true;
    });
    // Whatever fails below, a waiting sender is let go before it is joined.
    struct Release {
        ChannelHub& hub;
        ~Release() { hub.close_all(); }
    } release{p.hub};
    auto wait_until = [](auto ready) {
        for (int i = 0; i < 10000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ready();
    };
    // Three messages fill the queue (it takes one more while below its limit); the fourth waits.
    ASSERT_TRUE(wait_until([&] { return attempts >= 4; }));
    EXPECT_EQ(p.hub.queued_bytes(), 1200u);
    EXPECT_FALSE(done);
    // As the page takes batches, the sender goes on, and every message arrives in order.
    ASSERT_TRUE(wait_until([&] {
        p.hub.flush();
        p.acknowledge();
        return done.load();
    }));
    p.hub.flush_all();
    ASSERT_EQ(p.received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(p.received[i].second, sent[i]) << i;

    // A sender waiting when the page goes away is let go with a failure.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.hub.send(id, sent[0]));
    std::atomic<int> result = -1;
    std::thread late([&] { result = p.hub.send(id, sent[1]) ? 1 : 0; });
    p.hub.new_page(9, true);
    late.join();
    EXPECT_EQ(result, 0);
}

// The loop of a connection never waits for the page: an offer to a full queue is refused at once,
// on any thread, and its wake-up comes once there is room, or the channel closed, or the page went.
TEST(ShellChannels, AnOfferToAFullQueueIsRefusedAtOnceAndWokenOnceThereIsRoom) {
    using Offer = ChannelHub::Offer;
    struct Case {
        const char* name;
        std::function<void(Page&)> free;  // what the page does while the offer waits
        Offer again;                      // the next offer's answer
    };
    const std::vector<Case> cases = {
        {"the page takes the queue", [](Page& p) { p.hub.flush(); }, Offer::Sent},
        {"the page closes the channel", [](Page& p) { p.hub.close(1); }, Offer::Gone},
        {"the page reloads", [](Page& p) { p.hub.new_page(2, true); }, Offer::Gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p({.ring_bytes = 10000, .batch_bytes = 1000, .queue_bytes = 1000});
        const auto id = p.hub.reference(1);
        const Bytes piece = bytes_of(400, 1);
        int woken = 0;
        std::vector<Offer> answers;
        std::jthread loop([&] {
            for (int i = 0; i < 4; ++i) answers.push_back(p.hub.offer(id, piece, [&] { ++woken; }));
        });
        loop.join();
        EXPECT_EQ(answers, (std::vector<Offer>{Offer::Sent, Offer::Sent, Offer::Sent, Offer::Full}));
        EXPECT_EQ(woken, 0);
        c.free(p);
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(p.hub.offer(id, piece, [&] { ++woken; }), c.again);
        p.hub.flush_all();
        EXPECT_EQ(woken, 1);
    }
}

TEST(ShellChannels, ThePageCanOnlyReadTheRingHoweverItReopensIt) {
    SharedRing ring(4096);
    ASSERT_EQ(ring.size(), 4096u);
    const int fd = ring.reader_fd();
    ASSERT_GE(fd, 0);
    // Mapped as the web process maps it.
    void* view = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    const auto* page = static_cast<const std::uint8_t*>(view);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_NE(mprotect(view, 4096, PROT_READ | PROT_WRITE), 0);
    EXPECT_NE(ftruncate(fd, 0), 0);

    // What any code in the page's process can do: reopen the memory for writing through /proc.
    const int writable = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writable, 0);
    const std::uint8_t forged[] = {0xEE, 0xEE};
    EXPECT_EQ(write(writable, forged, sizeof forged), -1);
    EXPECT_EQ(pwrite(writable, forged, sizeof forged, 0), -1);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0), MAP_FAILED);
    void* reopened = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, writable, 0);
    ASSERT_NE(reopened, MAP_FAILED);
    EXPECT_NE(mprotect(reopened, 4096, PROT_READ | PROT_WRITE), 0);
    munmap(reopened, 4096);
    EXPECT_NE(ftruncate(writable, 0), 0);
    EXPECT_NE(fallocate(writable, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    close(writable);
    EXPECT_EQ(page[0], 0);

    // The app still writes through the mapping it made before the seal, and the page sees it.
    for (std::uint8_t round = 1; round <= 2; ++round) {
        const Bytes b = bytes_of(100, round);
        const auto at = ring.write(b);
        EXPECT_EQ(Bytes(page + at, page + at + b.size()), b);
    }
    munmap(view, 4096);
    close(fd);
}

}  // namespace
}  // namespace quillora::shell
