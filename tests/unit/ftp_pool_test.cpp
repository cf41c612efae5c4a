// The connection pool with stand-in connections: stack order, the idle limit, waits and wakes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_state.hpp"
#include "ftp/pool.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

struct FakeConnection {
    int id = 0;
    std::shared_ptr<std::vector<int>> quits;
    bool image = true;  // the transfer type the connection is in
    void quit() { quits->push_back(id); }
};
using Pool = BasicConnectionPool<FakeConnection>;

struct FtpPool : ::testing::Test {
    Pool pool;
    std::shared_ptr<std::vector<int>> quits = std::make_shared<std::vector<int>>();
    Pool::Entry entry(int id, bool image = true) { return {FakeConnection{id, quits, image}}; }
    static std::function<bool()> never() {
        return [] { return false; };
    }
    // Until `count` callers of acquire() are blocked in their wait.
    bool waiters_blocked(std::size_t count) const {
        for (int i = 0; i < 10'000 && pool.waiting() != count; ++i) std::this_thread::sleep_for(1ms);
        return pool.waiting() == count;
    }
};

TEST_F(FtpPool, TheNewestReturnIsTakenFirstWithItsTypeFlag) {
    for (int id : {1, 2, 3}) {
        pool.register_fresh();
        pool.give_back(entry(id, id != 2));
    }
    EXPECT_EQ(pool.in_use(), 0u);
    std::vector<std::pair<int, bool>> order;
    while (auto e = pool.take_idle()) order.emplace_back(e->connection.id, e->connection.image);
    EXPECT_EQ(order, (std::vector<std::pair<int, bool>>{{3, true}, {2, false}, {1, true}}));
    EXPECT_EQ(pool.in_use(), 3u);
}

TEST_F(FtpPool, TheThirteenthReturnIsClosedWithQuit) {
    for (int id = 1; id <= 13; ++id) pool.register_fresh();
    for (int id = 1; id <= 13; ++id) pool.give_back(entry(id));
    EXPECT_EQ(pool.idle_count(), FTP_POOL_MAX_IDLE);
    EXPECT_EQ(*quits, std::vector<int>{13});
    EXPECT_EQ(pool.in_use(), 0u);
}

TEST_F(FtpPool, AcquireAnswersAtOnceWhenNothingCanComeBack) {
    EXPECT_FALSE(pool.acquire(20s, never()));  // returns without waiting, or the test would hang 20 s
    pool.register_fresh();
    pool.give_back(entry(7));
    auto e = pool.acquire(20s, never());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->connection.id, 7);
}

TEST_F(FtpPool, AWaiterGetsTheConnectionThatComesBack) {
    pool.register_fresh();
    auto waiter = std::async(std::launch::async, [&] { return pool.acquire(20s, never()); });
    ASSERT_TRUE(waiters_blocked(1));
    pool.give_back(entry(5));
    auto e = waiter.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->connection.id, 5);
}

TEST_F(FtpPool, ACancelledWaitEnds) {
    pool.register_fresh();  // one out, so a waiter would otherwise wait the whole 20 s
    AppState state;
    auto waiter = std::async(std::launch::async,
                             [&] { return pool.acquire(20s, [&] { return state.is_transfer_cancelled("t-1"); }); });
    ASSERT_TRUE(waiters_blocked(1));
    state.cancel_transfer("t-1");
    // a slice is at most 200 ms: well within this bound unless cancellation is missed
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

TEST_F(FtpPool, DiscardingTheLastCountedConnectionWakesEveryWaiter) {
    pool.register_fresh();
    std::vector<std::future<std::optional<Pool::Entry>>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return pool.acquire(20s, never()); }));
    ASSERT_TRUE(waiters_blocked(3));
    pool.discard();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(w.get());
    }
    EXPECT_EQ(pool.in_use(), 0u);
}

TEST_F(FtpPool, DrainHandsOverTheIdleAndForgetsTheCounted) {
    pool.register_fresh();
    pool.register_fresh();
    pool.give_back(entry(1));
    pool.register_fresh();  // two out now
    auto drained = pool.drain();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(pool.in_use(), 0u);
    pool.discard();
    EXPECT_EQ(pool.in_use(), 0u);
    pool.give_back(entry(9));  // a late return stays in the emptied pool
    EXPECT_EQ(pool.in_use(), 0u);
    EXPECT_EQ(pool.idle_count(), 1u);
    EXPECT_TRUE(quits->empty());
}

}  // namespace
}  // namespace quillora
