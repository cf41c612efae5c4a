#include "core/runtime.hpp"

#include <future>
#include <thread>

#include "core/log.hpp"

namespace quillora {

namespace {
unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 4 ? 4 : n;
}
// Blocking work waits on servers (FTP, file dialogs); many slow calls may be in flight at once.
constexpr unsigned kBlockingThreads = 64;
}  // namespace

Runtime::Runtime() : workers_(worker_count()), blocking_(kBlockingThreads) {}

Runtime& Runtime::get() {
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

bool AsyncRwLock::acquire_or_enqueue(bool exclusive, std::function<void()> wake) {
    std::lock_guard guard(mutex_);
    if (queue_.empty()) {
        if (exclusive && !writer_ && readers_ == 0) {
            writer_ = true;
            return true;
        }
        if (!exclusive && !writer_) {
            ++readers_;
            return true;
        }
    }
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

void AsyncRwLock::acquire_blocking(bool exclusive) {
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
    if (!queue_.empty() || writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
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
