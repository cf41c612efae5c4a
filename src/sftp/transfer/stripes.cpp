/*
 * Splits one remote file among several SFTP sessions and finds the sessions to carry it. Writers
 * loop over next and acknowledged: each takes a part, reports its confirmed bytes, and the
 * confirmed prefix that results decides when further parts may start. That state sits behind one
 * mutex, and coroutines with nothing to do wait on doorbells rung after a change. The free
 * functions choose how many sessions to use and open the file on more of them.
 */
#include "sftp/transfer/stripes.hpp"

#include <libssh/libssh.h>

#include <boost/asio/as_tuple.hpp>

#include "sftp/protocol/codec.hpp"
#include "sftp/protocol/server_traits.hpp"
#include "sftp/sessions.hpp"
#include "sftp/transfer/common.hpp"

namespace quillora {

WriteStripeParts::WriteStripeParts(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t part,
                                   std::uint64_t ahead, std::uint64_t tail)
    : start_(start), end_(end), part_(part), ahead_(ahead), tail_(tail), next_(start), prefix_(start) {}

// Needs mutex_ held. A full part can start only if part_ is no larger than ahead_. With parts of
// 16 MiB and 48 MiB ahead, three start at prefix 0; the fourth, ending at 64 MiB, waits until the
// prefix reaches 16 MiB.
std::optional<WriteStripeParts::Part> WriteStripeParts::ready_locked() const {
    if (!end_) {
        const Part part{next_, next_ + part_};
        if (part.until - prefix_ <= ahead_) return part;
        return std::nullopt;
    }
    // The inner min calls keep the unsigned subtraction from wrapping and the tail from reaching
    // before start_. With end 100 and tail 10, the tail begins at 90 for start 0, but at 95 for
    // start 95.
    const std::uint64_t tail_from = *end_ - std::min(tail_, *end_ - std::min(start_, *end_));
    if (next_ < tail_from) {
        const Part part{next_, std::min(next_ + part_, tail_from)};
        if (part.until - prefix_ <= ahead_) return part;
        return std::nullopt;
    }
    if (prefix_ == next_) return Part{next_, *end_};  // the tail, behind every other byte
    return std::nullopt;
}

awaitable<std::optional<WriteStripeParts::Part>> WriteStripeParts::next() {
    for (;;) {
        auto doorbell = std::make_shared<Doorbell>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard guard(mutex_);
            if (stopped_ || (end_ && next_ >= *end_)) co_return std::nullopt;
            if (auto part = ready_locked()) {
                // Claimed under the same lock as the check, so two sessions can't take the same
                // part.
                next_ = part->until;
                open_[part->from] = *part;
                acked_[part->from] = 0;
                co_return part;
            }
            waiting_.push_back(doorbell);
        }
        // Registered under the lock that every change takes, so no change after the look is missed.
        (void)co_await doorbell->async_receive(asio::as_tuple(use_awaitable));
    }
}

// Needs mutex_ held. Parts may finish out of order: if 16-32 is confirmed before 0-16, the prefix
// stays at 0, then jumps to 32 once the first part completes.
void WriteStripeParts::advance_locked() {
    while (!open_.empty()) {
        const auto first = open_.begin();
        if (first->first > prefix_) break;
        // A part that reaches past the end counts as complete at the end.
        const std::uint64_t until = end_ ? std::min(first->second.until, *end_) : first->second.until;
        prefix_ = std::max(prefix_, std::min(until, first->first + acked_[first->first]));
        if (prefix_ < until) break;
        acked_.erase(first->first);
        open_.erase(first);
    }
}

std::uint64_t WriteStripeParts::acknowledged(const Part& part, std::uint64_t bytes) {
    std::uint64_t grew = 0;
    {
        std::lock_guard guard(mutex_);
        const auto found = acked_.find(part.from);
        // A part already confirmed whole has left the map, so late reports for it add nothing.
        if (found == acked_.end() || bytes == 0) return 0;
        found->second += bytes;
        const std::uint64_t before = prefix_;
        advance_locked();
        grew = prefix_ - before;
    }
    if (grew > 0) wake();
    return grew;
}

void WriteStripeParts::ends_at(std::uint64_t at) {
    {
        std::lock_guard guard(mutex_);
        // The end only ever moves down, so several sessions may report it in any order.
        if (!end_ || at < *end_) end_ = at;
        // The lower end may complete a part whose bytes were already confirmed.
        advance_locked();
    }
    wake();
}

void WriteStripeParts::stop() {
    {
        std::lock_guard guard(mutex_);
        // Parts already handed out are not interrupted; their writers can still report bytes.
        stopped_ = true;
    }
    wake();
}

bool WriteStripeParts::stopped() const {
    std::lock_guard guard(mutex_);
    return stopped_;
}

std::uint64_t WriteStripeParts::prefix() const {
    std::lock_guard guard(mutex_);
    return prefix_;
}

void WriteStripeParts::wake() {
    std::vector<std::shared_ptr<Doorbell>> ringing;
    {
        std::lock_guard guard(mutex_);
        // Taking the whole list lets the bells ring without the lock; a woken coroutine that still
        // can't start registers a new one.
        ringing.swap(waiting_);
    }
    for (auto& doorbell : ringing) doorbell->try_send(boost::system::error_code{});
}

awaitable<void> add_file_stripes(SshSession& ssh, const std::string& remote, std::uint32_t flags, std::size_t most,
                                 std::vector<FileStripe>& stripes) {
    // Only a server known to serve one file on several sessions at once, in any order.
    if (!(co_await server_takes_file_stripes(ssh))) co_return;
    // Falling short of most is no error: the caller carries on with the stripes gathered so far,
    // and owns the handles added here.
    while (stripes.size() < most) {
        auto more = co_await get_transfer_channel(ssh);
        if (!more) co_return;
        // Getting a held session again means no further distinct channel came, so the search ends.
        for (const auto& held : stripes)
            if (held.session == *more) co_return;
        auto handle = co_await sftp_transfer::open_remote(**more, remote, flags);
        if (!handle) co_return;
        stripes.push_back({std::move(*more), std::move(*handle)});
    }
}

std::size_t stripes_for(std::chrono::steady_clock::duration round_trip) {
    constexpr std::chrono::milliseconds kFarRoundTrip{30};
    constexpr std::size_t kNearbyStripes = 2;
    // Exactly 30 ms already counts as far.
    return round_trip >= kFarRoundTrip ? kMaxTransferChannels : kNearbyStripes;
}

awaitable<bool> server_takes_file_stripes(SshSession& ssh) {
    std::function<Result<std::string>(SshLoop&)> banner = [](SshLoop& loop) -> Result<std::string> {
        const char* text = loop.session() ? ssh_get_serverbanner(loop.session()) : nullptr;
        // Copied into a string because the text belongs to the libssh session.
        return std::string(text ? text : "");
    };
    auto got = co_await ssh.handle->call<std::string>(std::move(banner));
    // A failed call counts as no support, which leaves the transfer on its first session.
    co_return got&& sftp::server_traits(*got).takes_file_stripes;
}

}  // namespace quillora
