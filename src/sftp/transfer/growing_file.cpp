/*
 * Lets readers follow a file while a download is still writing it. The writer reports its length
 * through grew and its finish through ended; both change the shared state under mutex_, then wake
 * blocked threads and suspended coroutines alike. Readers wait until the file passes their offset,
 * ends or starts over, and get a snapshot taken under the same lock.
 */
#include "sftp/transfer/growing_file.hpp"

#include <boost/asio/as_tuple.hpp>

namespace quillora {

void GrowingFile::grew(std::uint64_t written) {
    {
        std::lock_guard guard(mutex_);
        // A report of zero bytes counts as the start of an attempt, so the second one makes
        // snapshots say restarted.
        if (written == 0) ++attempts_;
        written_ = written;
    }
    wake_all();
}

void GrowingFile::ended(bool whole) {
    {
        std::lock_guard guard(mutex_);
        ended_ = true;
        whole_ = whole;
    }
    wake_all();
}

void GrowingFile::wake_all() {
    std::vector<std::shared_ptr<Doorbell>> ringing;
    {
        std::lock_guard guard(mutex_);
        ringing.swap(waiting_);
    }
    changed_.notify_all();
    for (auto& doorbell : ringing) doorbell->try_send(boost::system::error_code{});
}

GrowingFile::Seen GrowingFile::seen_locked() const { return Seen{written_, ended_, whole_, attempts_ > 1}; }

bool GrowingFile::moved_past(std::uint64_t offset) const { return written_ > offset || ended_ || attempts_ > 1; }

GrowingFile::Seen GrowingFile::wait_past(std::uint64_t offset) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return moved_past(offset); });
    return seen_locked();
}

awaitable<GrowingFile::Seen> GrowingFile::async_wait_past(std::uint64_t offset) {
    for (;;) {
        // Room for one signal keeps a ring that comes between registering and receiving.
        auto doorbell = std::make_shared<Doorbell>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard guard(mutex_);
            if (moved_past(offset)) co_return seen_locked();
            waiting_.push_back(doorbell);
        }
        // Registered under the lock that every change takes, so no change after the look is missed.
        (void)co_await doorbell->async_receive(asio::as_tuple(use_awaitable));
    }
}

Result<bool> GrowingFile::more_after(std::uint64_t offset) {
    const Seen seen = wait_past(offset);
    // Comes first because a new attempt may already have written past offset again.
    if (seen.restarted) return fail(kDownloadStartedOver);
    // Bytes past offset are still offered after a failed end; the failure shows once the reader
    // has caught up.
    if (seen.written > offset) return true;
    if (!seen.whole) return fail("The download failed");
    return false;
}

}  // namespace quillora
