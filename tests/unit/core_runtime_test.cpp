#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/side_by_side.hpp"
#include "core/worker_thread.hpp"

namespace quillora {
namespace {

template <class T>
T run_sync(awaitable<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    asio::co_spawn(Runtime::get().workers(), std::move(task), [&](std::exception_ptr e, T value) {
        if (e)
            done.set_exception(e);
        else
            done.set_value(std::move(value));
    });
    return future.get();
}

TEST(RunBlocking, AThrowingJobBecomesWorkerThreadError) {
    auto failed = run_sync([]() -> awaitable<Result<int>> {
        co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    }());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Worker thread error: disk on fire");
    auto ok = run_sync([]() -> awaitable<Result<int>> { co_return co_await run_blocking([] { return 7; }); }());
    EXPECT_EQ(ok.value(), 7);
}

// Blocking work must leave the workers free; the caller goes on where it was.
TEST(RunBlocking, TheJobRunsOffTheWorkersAndTheCallerResumesOnThem) {
    auto where = run_sync([]() -> awaitable<std::pair<bool, bool>> {
        auto job_on_worker = co_await run_blocking([] { return running_on_runtime_worker(); });
        co_return std::pair{job_on_worker.value(), running_on_runtime_worker()};
    }());
    EXPECT_FALSE(where.first) << "the job ran on a worker";
    EXPECT_TRUE(where.second) << "the caller did not come back to the workers";
}

// A dispatch from one of the pool's threads goes on there at once, as the step after a job does
// (a second thread woken only to continue it would cost a wake-up per job); a post still queues,
// and a dispatch from elsewhere never runs on the caller's thread.
TEST(BlockingPool, ADispatchOnItsOwnThreadRunsThereAndAPostStillQueues) {
    BlockingPool pool(4, std::chrono::seconds(30));
    const auto executor = pool.get_executor();
    struct Seen {
        bool dispatched_at_once = false;
        std::thread::id job, dispatched, posted;
    };
    std::promise<Seen> outcome;
    asio::post(executor, [&] {
        Seen seen;
        seen.job = std::this_thread::get_id();
        bool dispatched = false;
        asio::dispatch(executor, [&] {
            dispatched = true;
            seen.dispatched = std::this_thread::get_id();
        });
        seen.dispatched_at_once = dispatched;
        // This thread is busy until the posted job ran: queued, it runs on another.
        std::promise<std::thread::id> posted;
        asio::post(executor, [&] { posted.set_value(std::this_thread::get_id()); });
        seen.posted = posted.get_future().get();
        outcome.set_value(seen);
    });
    const Seen seen = outcome.get_future().get();
    EXPECT_TRUE(seen.dispatched_at_once);
    EXPECT_EQ(seen.dispatched, seen.job);
    EXPECT_NE(seen.posted, seen.job);

    std::promise<std::thread::id> ran_on;
    asio::dispatch(executor, [&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

// Polls until `done` holds; false when it never did within a generous bound.
template <class Fn>
bool eventually(Fn done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Jobs that wait for each other only finish when they all run at once: the pool grows for them,
// never past its limit, and its threads end once it is idle.
TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndShrinksWhenIdle) {
    BlockingPool pool(3, std::chrono::milliseconds(50));
    EXPECT_EQ(pool.thread_count(), 0u);
    std::atomic<int> running{0}, peak{0}, finished{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 5; ++i) {
        pool.submit([&, released] {
            int now = ++running;
            for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {}
            released.wait();
            --running;
            ++finished;
        });
    }
    EXPECT_TRUE(eventually([&] { return running == 3; }));
    EXPECT_EQ(pool.thread_count(), 3u);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return finished == 5; }));
    EXPECT_EQ(peak, 3);
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

    // Idle, it starts again for new work, through its executor as asio posts to it.
    std::promise<std::thread::id> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(BlockingPool, JoinRunsEveryQueuedJob) {
    std::atomic<int> done{0};
    {
        BlockingPool pool(2, std::chrono::seconds(30));
        for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
        pool.join();
        EXPECT_EQ(done, 20);
        EXPECT_EQ(pool.thread_count(), 0u);
        pool.submit([&] { ++done; });
    }
    EXPECT_EQ(done, 21);
}

// Threads that end after a moment idle race every new job: none is left waiting without a thread.
TEST(BlockingPool, NoJobIsLeftBehindWhileThreadsComeAndGo) {
    BlockingPool pool(3, std::chrono::microseconds(50));
    std::atomic<int> done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                pool.submit([&] { ++done; });
                if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(60));
            }
        });
    for (auto& submitter : submitters) submitter.join();
    EXPECT_TRUE(eventually([&] { return done == 8000; }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

TEST(Deadline, AnOperationPastItsDeadlineGivesNothing) {
    auto outcome = run_sync([]() -> awaitable<std::pair<bool, bool>> {
        auto slow = co_await with_deadline(
            []() -> awaitable<int> {
                co_await sleep_for(std::chrono::seconds(5));  // far past the deadline, on purpose
                co_return 1;
            }(),
            std::chrono::milliseconds(20));
        auto fast = co_await with_deadline([]() -> awaitable<int> { co_return 2; }(), std::chrono::seconds(5));
        co_return std::pair{slow.has_value(), fast == 2};
    }());
    EXPECT_FALSE(outcome.first);
    EXPECT_TRUE(outcome.second);
}

// Many pairs at a time on every worker, each part ending on whichever worker is free next, and
// each pair awaited under a deadline (so that its awaiter's cancellation slot is connected): every
// pair gives both values, or the winner's, to an awaiter that goes on once.
TEST(SideBySide, PairsGiveTheirValuesOnEveryWorker) {
    constexpr int kRounds = 5000;
    const auto value = [](int v) -> awaitable<int> {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        co_return v;
    };
    const auto nothing = []() -> awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    };
    const auto pair = [&](int i) -> awaitable<int> {
        if (i % 2 == 0) {
            auto [a, b] = co_await both(value(i), value(1));
            co_return a + b;
        }
        auto first = co_await first_of(value(i + 1), nothing());
        co_return first.index() == 0 ? std::get<0>(first) : i + 1;
    };
    std::atomic<int> done = 0, right = 0;
    std::promise<void> all;
    for (int i = 0; i < kRounds; ++i)
        asio::co_spawn(
            Runtime::get().workers(),
            [&, i]() -> awaitable<bool> {
                co_return co_await with_deadline(pair(i), std::chrono::seconds(30)) == i + 1;
            },
            [&](std::exception_ptr e, bool ok) {
                if (!e && ok) ++right;
                if (++done == kRounds) all.set_value();
            });
    all.get_future().wait();
    EXPECT_EQ(right.load(), kRounds);
}

// An exception of a part comes out of the pair, and the other part is cancelled for it.
TEST(SideBySide, APartsExceptionComesOutAndEndsTheOther) {
    const auto throws = []() -> awaitable<int> {
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        throw std::runtime_error("part failed");
    };
    std::atomic<int> cancelled = 0;
    const auto waits = [&]() -> awaitable<int> {
        try {
            co_await sleep_for(std::chrono::seconds(60));
        } catch (const boost::system::system_error&) {
            ++cancelled;
            throw;
        }
        co_return 1;
    };
    const auto fails_with = [&](auto pair) -> std::string {
        try {
            run_sync(std::move(pair));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(fails_with([&]() -> awaitable<int> { co_return std::get<0>(co_await both(waits(), throws())); }()),
              "part failed");
    EXPECT_EQ(fails_with([&]() -> awaitable<int> { co_return (co_await first_of(throws(), waits())).index(); }()),
              "part failed");
    EXPECT_EQ(cancelled.load(), 2);
}

// A writer that waits holds back readers that come after it: access is granted in arrival order.
TEST(AsyncRwLock, GrantsInArrivalOrder) {
    AsyncRwLock lock;
    std::vector<std::string> order;
    // Run on this thread alone: when poll() returns, what was spawned has queued up, and the
    // arrival order is the spawn order whatever else the machine is doing.
    asio::io_context turns;
    bool writer_done = false, reader_done = false;
    lock.lock_shared_blocking();  // reader 0 holds the lock
    asio::co_spawn(
        turns,
        [&]() -> awaitable<void> {
            auto g = co_await write_lock(lock);
            order.push_back("writer");
        },
        [&](std::exception_ptr) { writer_done = true; });
    turns.poll();
    asio::co_spawn(
        turns,
        [&]() -> awaitable<void> {
            auto g = co_await read_lock(lock);
            order.push_back("reader");
        },
        [&](std::exception_ptr) { reader_done = true; });
    turns.poll();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    turns.run();
    EXPECT_TRUE(writer_done && reader_done);
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(AsyncMutex, NeverTwoHolders) {
    AsyncMutex mutex;
    std::atomic<int> inside{0}, most{0}, done{0};
    std::promise<void> all;
    for (int i = 0; i < 8; ++i)
        asio::co_spawn(
            Runtime::get().workers(),
            [&]() -> awaitable<void> {
                for (int k = 0; k < 50; ++k) {
                    auto g = co_await lock_mutex(mutex);
                    int now = ++inside;
                    most = std::max(most.load(), now);
                    co_await sleep_for(std::chrono::microseconds(10));  // held a while, for others to try
                    --inside;
                }
            },
            [&](std::exception_ptr) {
                if (++done == 8) all.set_value();
            });
    all.get_future().wait();
    EXPECT_EQ(most.load(), 1);
}

// A blocking form waits on its own thread. On a runtime worker that thread may be the one a waiter
// granted before it needs to resume on: with every worker waiting so, nothing runs again. There the
// blocking forms refuse at once, in every build; elsewhere (the blocking pool) they wait as before.
TEST(AsyncRwLockDeathTest, TheBlockingFormsRefuseToRunOnARuntimeWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(AsyncRwLock&, AsyncMutex&)> take;
    };
    const std::vector<Case> cases = {
        {"exclusive",
         [](AsyncRwLock& l, AsyncMutex&) {
             l.lock_blocking();
             l.unlock();
         }},
        {"shared",
         [](AsyncRwLock& l, AsyncMutex&) {
             l.lock_shared_blocking();
             l.unlock_shared();
         }},
        {"mutex", [](AsyncRwLock&, AsyncMutex& m) { auto held = lock_mutex_blocking(m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncRwLock lock;
        AsyncMutex mutex;
        auto on_worker = [&]() -> awaitable<int> {
            c.take(lock, mutex);
            co_return 0;
        };
        EXPECT_DEATH(run_sync(on_worker()), "blocking form of a lock on a runtime worker");
        auto on_blocking_pool = [&]() -> awaitable<Result<void>> {
            auto take = [&] { c.take(lock, mutex); };
            co_return co_await run_blocking(std::move(take));
        };
        EXPECT_TRUE(run_sync(on_blocking_pool()).has_value());
    }
}

}  // namespace
}  // namespace quillora
