#include "sftp/transfer/growing_file.hpp"

#include <boost/asio/as_tuple.hpp>

namespace quillora {

void GrowingFile::grew(std::uint64_t written) {
    {
        std::lock_guard guard(mutex_);
        if (written == 0) ++attempts_;
        written_ = written;
    }
    changed_.notify_all();
    doorbell_.try_send(boost::system::error_code{});
}

void GrowingFile::ended(bool whole) {
    {
        std::lock_guard guard(mutex_);
        ended_ = true;
        whole_ = whole;
    }
    changed_.notify_all();
    doorbell_.try_send(boost::system::error_code{});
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
        {
            std::lock_guard guard(mutex_);
            if (moved_past(offset)) co_return seen_locked();
        }
        // A ring after the look above is still in the channel, so no change is missed.
        (void)co_await doorbell_.async_receive(asio::as_tuple(use_awaitable));
    }
}

Result<bool> GrowingFile::more_after(std::uint64_t offset) {
    const Seen seen = wait_past(offset);
    if (seen.restarted) return fail(kDownloadStartedOver);
    if (seen.written > offset) return true;
    if (!seen.whole) return fail("The download failed");
    return false;
}

}  // namespace quillora
