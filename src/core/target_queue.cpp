/*
 * Grants shared or exclusive turns at string keys in arrival order. take sorts and merges the
 * claims, then queues one ticket at a time and waits for it before the next; granted tickets move
 * into the Hold, whose end passes them to leave. leave hands the key on through grant_waiting,
 * which wakes the tasks next in line. The queue's mutex is locked before a ticket's own, never
 * after it.
 */
#include "core/target_queue.hpp"

#include <algorithm>

namespace quillora {

// One claim's place at its key, shared by the line, the waiting task and the timer's handler.
// Whoever moves wake out under mutex is the only one that may call it, so a slice gets at most one
// answer.
struct TargetQueue::Ticket {
    Claim claim;
    std::mutex mutex;
    bool granted = false;  // set with the queue's mutex held as well
    std::move_only_function<void(bool)> wake;
    std::optional<asio::steady_timer> timer;  // only the waiting task touches it

    void give() {
        std::move_only_function<void(bool)> waiter;
        {
            std::lock_guard lock(mutex);
            granted = true;
            waiter = std::move(wake);
        }
        if (waiter) waiter(true);
    }
};

TargetQueue::Hold::Hold(Hold&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)), tickets_(std::move(other.tickets_)) {}

TargetQueue::Hold& TargetQueue::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
        tickets_ = std::move(other.tickets_);
    }
    return *this;
}

TargetQueue::Hold::~Hold() { release(); }

void TargetQueue::Hold::release() {
    if (!queue_) return;
    for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it) queue_->leave(*it);
    tickets_.clear();
}

void TargetQueue::enqueue(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mutex_);
    Key& key = keys_[ticket->claim.key];
    const bool write = ticket->claim.use == Use::Write;
    // A read also queues behind a waiting write, though only readers hold the key; otherwise a
    // steady stream of reads could keep the write out.
    const bool free = key.waiting.empty() && !key.writer && (!write || key.readers == 0);
    if (!free) {
        key.waiting.push_back(ticket);
        return;
    }
    if (write)
        key.writer = true;
    else
        ++key.readers;
    std::lock_guard own(ticket->mutex);
    ticket->granted = true;
}

// Grants from the front until a claim does not fit. With Read, Read, Write, Read waiting at a free
// key, the first two reads go, the write stops at readers = 2, and the last read stays behind it.
void TargetQueue::grant_waiting(Key& key) {
    while (!key.waiting.empty() && !key.writer) {
        auto& next = key.waiting.front();
        if (next->claim.use == Use::Write) {
            if (key.readers > 0) return;
            key.writer = true;
        } else {
            ++key.readers;
        }
        auto ticket = std::move(next);
        key.waiting.pop_front();
        ticket->give();
    }
}

void TargetQueue::leave(const std::shared_ptr<Ticket>& ticket) {
    // Destroying a handler can destroy its suspended coroutine, whose InLine would call leave
    // again and lock mutex_ a second time.
    std::move_only_function<void(bool)> dropped;  // goes after the lock
    std::lock_guard lock(mutex_);
    auto it = keys_.find(ticket->claim.key);
    if (it == keys_.end()) return;
    Key& key = it->second;
    bool granted = false;
    {
        std::lock_guard own(ticket->mutex);
        granted = ticket->granted;
        dropped = std::move(ticket->wake);
    }
    if (!granted)
        std::erase(key.waiting, ticket);
    else if (ticket->claim.use == Use::Write)
        key.writer = false;
    else if (key.readers > 0)
        --key.readers;
    // Leaving ungranted can also free others: while one reader holds the key, a Write that gives
    // up lets the Read behind it in.
    grant_waiting(key);
    if (key.readers == 0 && !key.writer && key.waiting.empty()) keys_.erase(it);
}

awaitable<bool> TargetQueue::granted_within(std::shared_ptr<Ticket> ticket, std::chrono::steady_clock::duration poll) {
    {
        std::lock_guard lock(ticket->mutex);
        if (ticket->granted) co_return true;
    }
    auto executor = co_await asio::this_coro::executor;
    if (!ticket->timer) ticket->timer.emplace(executor);
    ticket->timer->expires_after(poll);
    // Named, not a temporary of the co_await expression (see run_blocking). The turn and the end
    // of the slice race for the one waiter; whichever takes it answers.
    auto initiate = [ticket, executor](auto handler) {
        auto target = asio::get_associated_executor(handler, executor);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posting keeps the coroutine from resuming inside give, which grant_waiting calls with
        // mutex_ held.
        std::move_only_function<void(bool)> wake = [shared, target](bool granted) {
            asio::post(target, [shared, granted] { std::move (*shared)(granted); });
        };
        std::unique_lock lock(ticket->mutex);
        // The turn may have come since the first check; storing wake now would leave it unnoticed
        // until the slice ends.
        if (ticket->granted) {
            lock.unlock();
            wake(true);
            return;
        }
        ticket->wake = std::move(wake);
        ticket->timer->async_wait([ticket](boost::system::error_code) {
            std::move_only_function<void(bool)> waiter;
            {
                std::lock_guard own(ticket->mutex);
                waiter = std::move(ticket->wake);
            }
            if (waiter) waiter(false);
        });
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(bool)>(std::move(initiate), use_awaitable);
}

namespace {

// One claim per key, a write where any claim of it writes, in key order.
std::vector<TargetQueue::Claim> in_key_order(std::vector<TargetQueue::Claim> claims) {
    std::sort(claims.begin(), claims.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    // b Read, a Write, b Write becomes a Write, b Write. Left apart, the second claim on b would
    // wait for the first, held by the same task.
    std::vector<TargetQueue::Claim> merged;
    for (auto& claim : claims) {
        if (!merged.empty() && merged.back().key == claim.key) {
            if (claim.use == TargetQueue::Use::Write) merged.back().use = TargetQueue::Use::Write;
            continue;
        }
        merged.push_back(std::move(claim));
    }
    return merged;
}

}  // namespace

awaitable<std::optional<TargetQueue::Hold>> TargetQueue::take(std::vector<Claim> claims,
                                                              std::function<bool()> cancelled,
                                                              std::chrono::steady_clock::duration poll) {
    // A task dropped while it waits leaves its line and gives back what it took.
    struct InLine {
        TargetQueue* queue;
        std::shared_ptr<Ticket> ticket;
        ~InLine() {
            if (ticket) queue->leave(ticket);
        }
    };
    Hold hold;
    hold.queue_ = this;
    for (auto& claim : in_key_order(std::move(claims))) {
        InLine waiting{this, std::make_shared<Ticket>()};
        waiting.ticket->claim = std::move(claim);
        enqueue(waiting.ticket);
        for (;;) {
            const bool granted = co_await granted_within(waiting.ticket, poll);
            if (granted) break;
            // Asked only after a slice ends without the turn, so a free key is taken even when
            // cancelled. If the turn arrives just now, leave sees granted and gives it back.
            if (cancelled && cancelled()) co_return std::nullopt;
        }
        // The move empties waiting.ticket, so from here the Hold alone gives the key back.
        hold.tickets_.push_back(std::move(waiting.ticket));
    }
    co_return std::optional<Hold>(std::move(hold));
}

std::size_t TargetQueue::keys() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

std::size_t TargetQueue::waiting() const {
    std::lock_guard lock(mutex_);
    // A key with one holder and two waiting claims adds 2 here and 1 to keys().
    std::size_t count = 0;
    for (const auto& [name, key] : keys_) count += key.waiting.size();
    return count;
}

}  // namespace quillora
