// The asynchronous runtime: worker threads for command tasks, a blocking pool for blocking work,
// deadlines, and the FIFO async locks shared state uses.
#pragma once
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "core/side_by_side.hpp"

namespace quillora {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// Threads for blocking work, started when work waits and no thread is free (up to a limit), and
// ended after they sat idle for a while: an idle program holds none.
class BlockingPool : public asio::execution_context {
public:
    BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration idle_limit);
    ~BlockingPool();

    void submit(std::move_only_function<void()> job);
    // Waits until every queued job ran and every thread ended; later jobs start threads again.
    void join();
    unsigned thread_count();

    // Whether the calling thread is one of this pool's.
    bool running_in_this_thread() const noexcept;

    // As asio's own pools: a post (blocking.never) always queues, while a dispatch or a handler's
    // completion given on one of the pool's own threads runs there at once, where it would
    // otherwise wake a second thread only to go on with what this one was doing.
    class executor_type {
    public:
        explicit executor_type(BlockingPool& pool, bool inline_here = true) noexcept
            : pool_(&pool), inline_here_(inline_here) {}
        BlockingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
        constexpr asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
            return inline_here_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                                : asio::execution::blocking_t(asio::execution::blocking.never);
        }
        executor_type require(asio::execution::blocking_t::never_t) const noexcept {
            return executor_type(*pool_, false);
        }
        executor_type require(asio::execution::blocking_t::possibly_t) const noexcept { return executor_type(*pool_); }
        template <typename F>
        void execute(F&& f) const {
            if (inline_here_ && pool_->running_in_this_thread()) {
                std::decay_t<F> run(std::forward<F>(f));
                run();
                return;
            }
            pool_->submit(std::forward<F>(f));
        }
        friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
            return a.pool_ == b.pool_ && a.inline_here_ == b.inline_here_;
        }

    private:
        BlockingPool* pool_;
        bool inline_here_;
    };
    executor_type get_executor() noexcept { return executor_type(*this); }

private:
    // A thread waiting for work. The thread that went idle last is woken first: a few warm threads
    // take a stream of short jobs, each with one wake-up and no other thread stirred.
    class Waiter {
    public:
        void wake();
        void wait();
        // False when the limit passed first.
        bool wait_for(std::chrono::steady_clock::duration limit);

    private:
        std::mutex mutex_;
        std::condition_variable woken_;
        bool signaled_ = false;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::shared_ptr<Waiter>> idle_;
    unsigned threads_ = 0;
    bool joining_ = false;
    const unsigned max_threads_;
    const std::chrono::steady_clock::duration idle_limit_;
};

class Runtime {
public:
    // The process-wide runtime; created on first use.
    static Runtime& get();

    asio::any_io_executor workers() { return workers_.get_executor(); }
    asio::any_io_executor blocking() { return blocking_.get_executor(); }

    // Waits for every queued task to finish and stops the pools.
    void shutdown();

private:
    Runtime();
    asio::thread_pool workers_;
    BlockingPool blocking_;
};

// Starts a coroutine on the worker pool; nothing awaits it. An escaping exception is logged.
void spawn_task(awaitable<void> task);

std::string describe_exception(std::exception_ptr error);

// Runs fn on the blocking pool and resumes the caller on its own executor. A throwing fn gives
// "Worker thread error: {}".
// g++ 12 destroys an aggregate temporary (a lambda with captures that own something) twice when it
// is written inside a co_await expression: name the lambda first, then co_await run_blocking(std::move(fn)).
// tests/lint/coawait_temporaries.py checks the tree for this.
template <typename Fn>
auto run_blocking(Fn fn) -> awaitable<Result<std::invoke_result_t<Fn>>> {
    using T = std::invoke_result_t<Fn>;
    auto caller = co_await asio::this_coro::executor;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    // Bound to the pool, or the awaitable's own executor (the caller's) would resume it.
    co_await asio::post(Runtime::get().blocking(), asio::bind_executor(Runtime::get().blocking(), use_awaitable));
    try {
        if constexpr (std::is_void_v<T>) {
            fn();
            value.emplace(true);
        } else {
            value.emplace(fn());
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_await asio::post(caller, use_awaitable);
    if (error) co_return fail("Worker thread error: " + describe_exception(error));
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>{};
    } else {
        co_return std::move(*value);
    }
}

// Awaits op for at most `limit`; empty when the deadline passed first (op is then cancelled, and a
// value it was just handing over is lost: to wait for a value from another thread use
// receive_within of core/oneshot.hpp).
template <typename T>
awaitable<std::optional<T>> with_deadline(awaitable<T> op, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await first_of(std::move(op), timer.async_wait(use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Read/write lock that grants access strictly in arrival order. Tasks await it; blocking
// threads use the *_blocking forms.
class AsyncRwLock {
public:
    awaitable<void> lock_shared();
    awaitable<void> lock();
    void lock_shared_blocking();
    void lock_blocking();
    bool try_lock();
    void unlock_shared();
    void unlock();

private:
    struct Waiter {
        bool exclusive;
        std::function<void()> wake;
    };
    // Granted now when nobody holds it against us or waits before us; mutex_ held.
    bool grant_if_free(bool exclusive);
    // Enqueue; returns true when granted at once.
    bool acquire_or_enqueue(bool exclusive, std::function<void()> wake);
    awaitable<void> acquire(bool exclusive);
    void acquire_blocking(bool exclusive);
    void grant_waiters();  // mutex_ held

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

// FIFO async mutex (an exclusive-only AsyncRwLock).
class AsyncMutex {
public:
    awaitable<void> lock() { return lock_.lock(); }
    void lock_blocking() { lock_.lock_blocking(); }
    bool try_lock() { return lock_.try_lock(); }
    void unlock() { lock_.unlock(); }

private:
    AsyncRwLock lock_;
};

// Scoped holders, so a co_return or an exception never leaves a lock taken.
class SharedGuard {
public:
    explicit SharedGuard(AsyncRwLock& l) : lock_(&l) {}
    SharedGuard(SharedGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ~SharedGuard() {
        if (lock_) lock_->unlock_shared();
    }

private:
    AsyncRwLock* lock_;
};

class UniqueGuard {
public:
    explicit UniqueGuard(AsyncRwLock& l) : lock_(&l) {}
    UniqueGuard(UniqueGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ~UniqueGuard() {
        if (lock_) lock_->unlock();
    }

private:
    AsyncRwLock* lock_;
};

inline awaitable<SharedGuard> read_lock(AsyncRwLock& l) {
    co_await l.lock_shared();
    co_return SharedGuard(l);
}
inline awaitable<UniqueGuard> write_lock(AsyncRwLock& l) {
    co_await l.lock();
    co_return UniqueGuard(l);
}

class MutexGuard {
public:
    explicit MutexGuard(AsyncMutex& m) : mutex_(&m) {}
    MutexGuard(MutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    ~MutexGuard() {
        if (mutex_) mutex_->unlock();
    }

private:
    AsyncMutex* mutex_;
};

inline awaitable<MutexGuard> lock_mutex(AsyncMutex& m) {
    co_await m.lock();
    co_return MutexGuard(m);
}
inline MutexGuard lock_mutex_blocking(AsyncMutex& m) {
    m.lock_blocking();
    return MutexGuard(m);
}

}  // namespace quillora
