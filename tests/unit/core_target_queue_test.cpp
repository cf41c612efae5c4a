#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/target_queue.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Use = TargetQueue::Use;
using Claims = std::vector<TargetQueue::Claim>;
using Turn = std::future<std::optional<TargetQueue::Hold>>;

struct TargetQueueTest : ::testing::Test {
    TargetQueue queue;

    Turn take(Claims claims, std::function<bool()> cancelled = {}) {
        return asio::co_spawn(Runtime::get().workers(), queue.take(std::move(claims), std::move(cancelled), 10ms),
                              asio::use_future);
    }

    // The claims in line, once that many are.
    bool in_line(std::size_t count) {
        for (int i = 0; i < 3000 && queue.waiting() != count; ++i) std::this_thread::sleep_for(1ms);
        return queue.waiting() == count;
    }

    static std::optional<TargetQueue::Hold> turn_of(Turn& turn) {
        if (turn.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no turn within 30 s";
            return std::nullopt;
        }
        return turn.get();
    }
    static bool has_turn(Turn& turn) { return turn.wait_for(0s) == std::future_status::ready; }
};

TEST_F(TargetQueueTest, WritersTakeTurnsInArrivalOrderReadersShareAndIdleKeysGo) {
    auto a = take({{"f", Use::Write}});
    auto held_a = turn_of(a);
    ASSERT_TRUE(held_a);
    auto b = take({{"f", Use::Write}});
    ASSERT_TRUE(in_line(1));
    auto c = take({{"f", Use::Read}});
    auto d = take({{"f", Use::Read}});
    ASSERT_TRUE(in_line(3));
    // Another file is not held up.
    auto other = take({{"g", Use::Write}});
    EXPECT_TRUE(turn_of(other));

    held_a.reset();
    auto held_b = turn_of(b);
    ASSERT_TRUE(held_b);
    EXPECT_TRUE(in_line(2));  // the readers wait behind the writer
    EXPECT_FALSE(has_turn(c));

    held_b.reset();
    auto held_c = turn_of(c);
    auto held_d = turn_of(d);
    ASSERT_TRUE(held_c && held_d);

    auto e = take({{"f", Use::Write}});
    ASSERT_TRUE(in_line(1));
    held_c.reset();
    EXPECT_TRUE(in_line(1));  // one reader still reads
    EXPECT_FALSE(has_turn(e));
    held_d.reset();
    auto held_e = turn_of(e);
    ASSERT_TRUE(held_e);
    held_e.reset();
    EXPECT_EQ(queue.keys(), 0u);
}

// A download beside an upload of the same pair of files: each claims both, named in opposite
// orders. Taken in one order they cannot each hold the key the other waits for.
TEST_F(TargetQueueTest, TwoTransfersOfOnePairOfFilesCannotDeadlock) {
    auto first = take({{"local", Use::Write}});
    auto held_first = turn_of(first);
    ASSERT_TRUE(held_first);
    auto download = take({{"local", Use::Write}, {"remote", Use::Read}});
    ASSERT_TRUE(in_line(1));
    auto upload = take({{"remote", Use::Write}, {"local", Use::Read}});
    ASSERT_TRUE(in_line(2));

    held_first.reset();
    auto held_download = turn_of(download);
    ASSERT_TRUE(held_download);
    EXPECT_FALSE(has_turn(upload));
    held_download.reset();
    auto held_upload = turn_of(upload);
    ASSERT_TRUE(held_upload);
    held_upload.reset();
    EXPECT_EQ(queue.keys(), 0u);
}

TEST_F(TargetQueueTest, ACancelledWaiterLeavesTheLineAndGivesBackWhatItHeld) {
    std::atomic<bool> cancel = false;
    auto cancelled = [&cancel] { return cancel.load(); };
    auto a = take({{"f", Use::Write}});
    auto held_a = turn_of(a);
    ASSERT_TRUE(held_a);

    struct Case {
        const char* label;
        Claims claims;
    };
    const Case cases[] = {
        {"waiting at its only file", {{"f", Use::Write}}},
        // "e" is free and taken first, then the wait at "f" is cancelled.
        {"holding one file, waiting at the next", {{"e", Use::Write}, {"f", Use::Write}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cancel = false;
        auto cancelled_one = take(c.claims, cancelled);
        ASSERT_TRUE(in_line(1));
        auto behind = take({{"f", Use::Write}});
        ASSERT_TRUE(in_line(2));
        cancel = true;
        auto none = turn_of(cancelled_one);
        EXPECT_FALSE(none);
        EXPECT_TRUE(in_line(1));
        // Whatever it took is free again.
        auto free = take({{"e", Use::Write}});
        auto held_free = turn_of(free);
        EXPECT_TRUE(held_free);
        held_free.reset();

        held_a.reset();
        held_a = turn_of(behind);  // the one behind it is next
        ASSERT_TRUE(held_a);
    }
    held_a.reset();
    EXPECT_EQ(queue.keys(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace quillora
