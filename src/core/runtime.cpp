#include "core/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "core/worker_thread.hpp"

namespace quillora {

namespace {
// Command tasks mostly wait on servers and disks, and each task's next step wakes an idle worker:
// workers beyond what runs at once only spread those steps over idle processors, each slow to wake.
unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency() / 2;
    return n < 4 ? 4 : n;
}
// Transfers take and free buffers of a few hundred KiB many times a second. By default glibc maps
// such a size fresh, or hands it back to the system as soon as it is free, so it keeps coming
// back as new pages: a page fault and a cleared page for every 4 KiB. Kept on the heap, it is reused.
constexpr int kLargestHeapBlock = 4 << 20;
constexpr int kHeapKeptFree = 32 << 20;
bool keep_large_buffers_on_heap() {
    return mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock) == 1 && mallopt(M_TRIM_THRESHOLD, kHeapKeptFree) == 1;
}
// Blocking work waits on servers (FTP, file dialogs); many slow calls may be in flight at once.
constexpr unsigned kMaxBlockingThreads = 64;
constexpr auto kBlockingIdleLimit = std::chrono::seconds(10);
}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration idle_limit)
    : max_threads_(max_threads ? max_threads : 1), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() { join(); }

// Not spun on: a thread that waits sleeps at once, and is woken by one call.
void BlockingPool::Waiter::wake() {
    {
        std::lock_guard guard(mutex_);
        signaled_ = true;
    }
    woken_.notify_one();
}

void BlockingPool::Waiter::wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return signaled_; });
    signaled_ = false;
}

bool BlockingPool::Waiter::wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    const bool woken = woken_.wait_for(lock, limit, [this] { return signaled_; });
    signaled_ = false;
    return woken;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::shared_ptr<Waiter> woken;
    {
        std::lock_guard guard(mutex_);
        jobs_.push_back(std::move(job));
        // Each job wakes an idle thread, or starts one while under the limit, or waits for a busy one.
        if (!idle_.empty()) {
            woken = std::move(idle_.back());
            idle_.pop_back();
        } else if (threads_ < max_threads_) {
            try {
                std::thread([this] { run(); }).detach();
                ++threads_;
            } catch (const std::system_error& e) {
                log_error("app_lib", "Failed to start a blocking thread ({} running): {}", threads_, e.what());
            }
        }
    }
    if (woken) woken->wake();
}

namespace {
// The pool whose thread this is, if any.
thread_local const BlockingPool* this_threads_pool = nullptr;
}  // namespace

bool BlockingPool::running_in_this_thread() const noexcept { return this_threads_pool == this; }

void BlockingPool::run() {
    this_threads_pool = this;
    auto self = std::make_shared<Waiter>();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                log_error("app_lib", "A blocking job failed: {}", e.what());
            } catch (...) {
                log_error("app_lib", "A blocking job failed");
            }
            job = nullptr;  // what it held is freed outside the lock
            lock.lock();
            continue;
        }
        if (joining_) break;
        idle_.push_back(self);
        lock.unlock();
        const bool woken = self->wait_for(idle_limit_);
        lock.lock();
        if (woken) continue;
        auto listed = std::find(idle_.begin(), idle_.end(), self);
        if (listed == idle_.end()) {
            // A submit took this thread off the list as the wait ended: its wake-up is on the way.
            lock.unlock();
            self->wait();
            lock.lock();
            continue;
        }
        idle_.erase(listed);
        if (jobs_.empty()) break;
    }
    --threads_;
    ended_.notify_all();
}

void BlockingPool::join() {
    std::unique_lock lock(mutex_);
    joining_ = true;
    for (auto& waiter : idle_) waiter->wake();
    idle_.clear();
    ended_.wait(lock, [this] { return threads_ == 0 && jobs_.empty(); });
    joining_ = false;
}

unsigned BlockingPool::thread_count() {
    std::lock_guard guard(mutex_);
    return threads_;
}

Runtime::Runtime() : workers_(worker_count()), blocking_(kMaxBlockingThreads, kBlockingIdleLimit) {}

Runtime& Runtime::get() {
    // Before the pools start their threads.
    [[maybe_unused]] static const bool tuned = keep_large_buffers_on_heap();
    static Runtime runtime;
    return runtime;
}

void Runtime::shutdown() {
    workers_.join();
    blocking_.join();
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void spawn_task(awaitable<void> task) {
    asio::co_spawn(Runtime::get().workers(), std::move(task), [](std::exception_ptr error) {
        if (error) log_error("app_lib", "Background task failed: {}", describe_exception(error));
    });
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_awaitable);
}

bool AsyncRwLock::grant_if_free(bool exclusive) {
    if (!queue_.empty()) return false;
    if (exclusive && !writer_ && readers_ == 0) {
        writer_ = true;
        return true;
    }
    if (!exclusive && !writer_) {
        ++readers_;
        return true;
    }
    return false;
}

bool AsyncRwLock::acquire_or_enqueue(bool exclusive, std::function<void()> wake) {
    std::lock_guard guard(mutex_);
    if (grant_if_free(exclusive)) return true;
    queue_.push_back(Waiter{exclusive, std::move(wake)});
    return false;
}

void AsyncRwLock::grant_waiters() {
    while (!queue_.empty()) {
        Waiter& next = queue_.front();
        if (next.exclusive) {
            if (writer_ || readers_ > 0) return;
            writer_ = true;
            auto wake = std::move(next.wake);
            queue_.pop_front();
            wake();
            return;
        }
        if (writer_) return;
        ++readers_;
        auto wake = std::move(next.wake);
        queue_.pop_front();
        wake();
    }
}

awaitable<void> AsyncRwLock::acquire(bool exclusive) {
    // A free lock is taken in place: a trip through the executor would cost a thread hop.
    {
        std::lock_guard guard(mutex_);
        if (grant_if_free(exclusive)) co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await expression (see run_blocking).
    auto initiate = [this, exclusive, executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto target = asio::get_associated_executor(*shared, executor);
        auto wake = [shared, target]() { asio::post(target, [shared]() { (*shared)(); }); };
        if (acquire_or_enqueue(exclusive, wake)) wake();
    };
    co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(initiate), use_awaitable);
}

namespace {
// A blocking wait holds its thread. On a worker that may be the thread a waiter granted just
// before must resume on; once every worker waits so, nothing of the runtime runs again. Such a
// call is a fault of the caller, refused in every build where a test can see it.
[[noreturn]] void refuse_blocking_on_worker() {
    constexpr const char* kText = "The blocking form of a lock on a runtime worker would stall the runtime";
    log_error("app_lib", "{}", kText);
    std::fprintf(stderr, "%s\n", kText);
    std::abort();
}
}  // namespace

bool running_on_runtime_worker() {
    auto& pool = static_cast<asio::thread_pool&>(asio::query(Runtime::get().workers(), asio::execution::context));
    return pool.get_executor().running_in_this_thread();
}

void AsyncRwLock::acquire_blocking(bool exclusive) {
    if (running_on_runtime_worker()) refuse_blocking_on_worker();
    auto granted = std::make_shared<std::promise<void>>();
    auto done = granted->get_future();
    if (acquire_or_enqueue(exclusive, [granted]() { granted->set_value(); })) return;
    done.wait();
}

awaitable<void> AsyncRwLock::lock_shared() { return acquire(false); }
awaitable<void> AsyncRwLock::lock() { return acquire(true); }
void AsyncRwLock::lock_shared_blocking() { acquire_blocking(false); }
void AsyncRwLock::lock_blocking() { acquire_blocking(true); }

bool AsyncRwLock::try_lock() {
    std::lock_guard guard(mutex_);
    return grant_if_free(true);
}

void AsyncRwLock::unlock_shared() {
    std::lock_guard guard(mutex_);
    --readers_;
    grant_waiters();
}

void AsyncRwLock::unlock() {
    std::lock_guard guard(mutex_);
    writer_ = false;
    grant_waiters();
}

}  // namespace quillora
