// A relay's temporary file while its download writes it, for the upload that follows behind: the
// upload waits for bytes not yet written and ends where the download ended. The download may run
// on a blocking thread, the upload on a task or on a blocking thread of its own.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <set>
#include <mutex>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

class GrowingFile {
public:
    GrowingFile() = default;

    // Download side. `written` is the bytes in the file so far; 0 when an attempt starts it over.
    void grew(std::uint64_t written);
    void ended(bool whole);

    // Upload side: the state once the file holds `at_least` bytes past `offset`, or the download
    // ended, or started the file over after a first attempt (the bytes already taken may then be
    // stale). Waking only for a batch spares the download a wake-up for every piece it writes.
    struct Seen {
        std::uint64_t written = 0;
        bool ended = false;
        bool whole = false;      // the download ended well: `written` is the whole file
        bool restarted = false;  // a second attempt began

        // Whether an upload that follows the file stops because of the download, and then why:
        // the relay answers the download's failure, or uploads the finished file once more when
        // the download started over.
        bool stops_upload() const { return restarted || (ended && !whole); }
        Status upload_stop() const;
    };
    Seen wait_past(std::uint64_t offset, std::uint64_t at_least = 1);                   // blocking
    awaitable<Seen> async_wait_past(std::uint64_t offset, std::uint64_t at_least = 1);  // on a task

    // What the upload's reader tells at the local file's end: true when more bytes came, false
    // at the whole file's end, a failure when the download failed or started over.
    Result<bool> more_after(std::uint64_t offset, std::uint64_t at_least = 1);

    // How many uploads wait on it now (tests wait for them).
    std::size_t waiting() const;

private:
    using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        std::uint64_t wake_at;  // the file's size that wakes it
        std::shared_ptr<Doorbell> doorbell;
    };
    Seen seen_locked() const;
    bool reached(std::uint64_t wake_at) const;
    // Everyone when `all`, else those whose size was reached; then the next size that wakes anyone.
    void wake(bool all);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiter> waiting_;              // tasks, each rung once
    std::multiset<std::uint64_t> blocked_at_;  // blocking threads
    std::uint64_t next_wake_ = UINT64_MAX;
    std::uint64_t written_ = 0;
    int attempts_ = 0;
    bool ended_ = false;
    bool whole_ = false;
};

// The failure text of an upload that stopped because the download started over; the relay then
// uploads the finished file again.
inline constexpr const char* kDownloadStartedOver = "The download started over";
inline constexpr const char* kDownloadFailed = "The download failed";

// The bytes an upload that follows the file waits for before it sends more.
inline constexpr std::uint64_t kFollowBatch = 4u << 20;

}  // namespace quillora
