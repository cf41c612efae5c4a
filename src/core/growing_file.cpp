/*
 * Lets uploads sleep until a file that is still being written has grown far enough, ended or been
 * started over. The download reports through grew() and ended(), which change the state under the
 * mutex and then call wake(); blocked threads sleep on the condition variable, tasks on a doorbell
 * each. next_wake_ holds the smallest size waited for, so a report below it wakes nobody.
 */
#include "core/growing_file.hpp"

#include <boost/asio/as_tuple.hpp>

namespace quillora {

void GrowingFile::grew(std::uint64_t written) {
    std::unique_lock lock(mutex_);
    // Only a report of 0 counts as an attempt: the first 0 makes attempts_ 1, a later one makes it
    // 2 and wakes everyone.
    const bool started_over = written == 0 && ++attempts_ > 1;
    written_ = written;
    if (started_over || written_ >= next_wake_) {
        // wake() takes the same non-recursive mutex, so holding it here would deadlock.
        lock.unlock();
        wake(started_over);
    }
}

void GrowingFile::ended(bool whole) {
    {
        std::lock_guard guard(mutex_);
        ended_ = true;
        whole_ = whole;
    }
    wake(true);
}

void GrowingFile::wake(bool all) {
    std::vector<std::shared_ptr<Doorbell>> ringing;
    {
        std::lock_guard guard(mutex_);
        next_wake_ = blocked_at_.empty() ? UINT64_MAX : *blocked_at_.begin();
        std::erase_if(waiting_, [&](Waiter& waiter) {
            if (all || reached(waiter.wake_at)) {
                ringing.push_back(std::move(waiter.doorbell));
                return true;
            }
            next_wake_ = std::min(next_wake_, waiter.wake_at);
            return false;
        });
    }
    changed_.notify_all();
    // The channel buffers one message, so a ring sent before the task starts to receive is kept.
    for (auto& doorbell : ringing) doorbell->try_send(boost::system::error_code{});
}

GrowingFile::Seen GrowingFile::seen_locked() const { return Seen{written_, ended_, whole_, attempts_ > 1}; }

bool GrowingFile::reached(std::uint64_t wake_at) const { return written_ >= wake_at || ended_ || attempts_ > 1; }

GrowingFile::Seen GrowingFile::wait_past(std::uint64_t offset, std::uint64_t at_least) {
    const std::uint64_t wake_at = offset + at_least;
    std::unique_lock lock(mutex_);
    const auto mark = blocked_at_.insert(wake_at);
    next_wake_ = std::min(next_wake_, wake_at);
    changed_.wait(lock, [&] { return reached(wake_at); });
    // Erasing by iterator leaves the equal mark of another thread waiting for the same size.
    blocked_at_.erase(mark);
    return seen_locked();
}

awaitable<GrowingFile::Seen> GrowingFile::async_wait_past(std::uint64_t offset, std::uint64_t at_least) {
    const std::uint64_t wake_at = offset + at_least;
    for (;;) {
        auto doorbell = std::make_shared<Doorbell>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard guard(mutex_);
            if (reached(wake_at)) co_return seen_locked();
            waiting_.push_back(Waiter{wake_at, doorbell});
            next_wake_ = std::min(next_wake_, wake_at);
        }
        // Registered under the lock that every change takes, so no change after the look is missed.
        (void)co_await doorbell->async_receive(asio::as_tuple(use_awaitable));
    }
}

std::size_t GrowingFile::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_.size() + blocked_at_.size();
}

Result<bool> GrowingFile::more_after(std::uint64_t offset, std::uint64_t at_least) {
    const Seen seen = wait_past(offset, at_least);
    // Checked before the size, since bytes past the offset may belong to the new attempt. With
    // offset 100 and 150 bytes written by a failed download, this call gives true and the next, at
    // 150, the failure.
    if (seen.restarted) return fail(kDownloadStartedOver);
    if (seen.written > offset) return true;
    if (!seen.whole) return fail(kDownloadFailed);
    return false;
}

Status GrowingFile::Seen::upload_stop() const { return fail(restarted ? kDownloadStartedOver : kDownloadFailed); }

}  // namespace quillora
