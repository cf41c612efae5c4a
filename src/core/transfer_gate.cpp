/*
 * Hands out places at named gates, so that only a set number of transfers run at each while the
 * others wait in order. A caller gets a ticket by lining up, awaits its turn, and after a Go calls
 * leave(), which passes freed places on. One mutex guards the gates and the set of closed names;
 * each ticket has its own, taken while the first is held, so code holding a ticket's mutex must
 * not call back into the gates.
 */
#include "core/transfer_gate.hpp"

#include <algorithm>

namespace quillora {

// False means one of the gate's own places, true a place beside them, nullopt that the file must
// wait. With width 3 and 3 running, a small file still goes while 8 run beside (11 < 12) but waits
// once 9 do.
std::optional<bool> TransferGates::place_for(const Gate& g, bool small) {
    if (g.running < g.width) return false;
    if (small && g.running + g.beside < kSmallFilesAtOnce) return true;
    return std::nullopt;
}

// The caller holds the gates' mutex. The kind of place is stored before Go is given, so that
// leave() lowers the same count that was raised here.
void TransferGates::take_place(Gate& g, const Ticket& ticket, bool beside) {
    ++(beside ? g.beside : g.running);
    ticket->beside_ = beside;
    ticket->give(Turn::Go);
}

TransferGates::Ticket TransferGates::line_up(const std::string& gate, std::size_t width, std::string transfer_id,
                                             asio::any_io_executor executor, bool reopen,
                                             std::optional<std::uint64_t> size) {
    auto ticket = std::make_shared<Slot>(std::move(executor));
    std::lock_guard lock(mutex_);
    if (reopen) closed_.erase(gate);
    if (closed_.contains(gate)) {
        ticket->give(Turn::Withdrawn);
        return ticket;
    }
    // Creates the gate on first use. The latest caller's width replaces the earlier one, and files
    // already running keep their places even if it shrank.
    Gate& g = gates_[gate];
    g.width = std::max<std::size_t>(width, 1);
    const bool small = size && *size <= kSmallFile;
    // A newcomer may start at once only when nobody waits; otherwise it would pass the front of
    // the line.
    const auto place = g.waiting.empty() ? place_for(g, small) : std::nullopt;
    if (place)
        take_place(g, ticket, *place);
    else
        g.waiting.push_back({std::move(transfer_id), ticket, small});
    return ticket;
}

// The first turn given stays; later calls change nothing. The waiter is moved out under the lock
// and deferred to the executor, so no coroutine resumes inside this call, which runs with the
// gates' mutex held.
void TransferGates::Slot::give(Turn turn) {
    std::move_only_function<void(Turn)> waiter;
    {
        std::lock_guard lock(mutex_);
        if (turn_) return;
        turn_ = turn;
        waiter = std::move(waiter_);
    }
    if (waiter) asio::defer(executor_, [waiter = std::move(waiter), turn]() mutable { waiter(turn); });
}

awaitable<TransferGates::Turn> TransferGates::Slot::wait() {
    {
        std::lock_guard lock(mutex_);
        if (turn_) co_return *turn_;
    }
    // Named, not a temporary of the co_await expression (see run_blocking).
    auto initiate = [this](auto handler) {
        // The turn may have arrived since the check above, so it is looked at again under the lock
        // that stores the waiter. Otherwise give() could find no waiter and the coroutine would
        // never resume.
        std::unique_lock lock(mutex_);
        if (!turn_) {
            waiter_ = [handler = std::move(handler)](Turn turn) mutable { std::move(handler)(turn); };
            return;
        }
        const Turn turn = *turn_;
        lock.unlock();
        asio::defer(executor_, [handler = std::move(handler), turn]() mutable { std::move(handler)(turn); });
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(Turn)>(std::move(initiate), use_awaitable);
}

// The ticket is taken by value so that this coroutine's frame keeps the slot alive while wait()
// uses it.
awaitable<TransferGates::Turn> TransferGates::turn_of(Ticket ticket) { co_return co_await ticket->wait(); }

awaitable<TransferGates::Turn> TransferGates::enter(std::string gate, std::size_t width, std::string transfer_id,
                                                    bool reopen) {
    auto executor = co_await asio::this_coro::executor;
    auto ticket = line_up(gate, width, std::move(transfer_id), std::move(executor), reopen);
    co_return co_await turn_of(std::move(ticket));
}

void TransferGates::leave(const std::string& gate, const Ticket& ticket) {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(gate);
    if (it == gates_.end()) return;
    Gate& g = it->second;
    // Without a ticket the place counts as one of the gate's own.
    std::size_t& held = ticket && ticket->beside() ? g.beside : g.running;
    if (held) --held;
    // One departure can start several files. With width 3, 3 running and 2 beside, a large file
    // and two small ones waiting, a regular leave gives the large file the freed place, and both
    // small ones then go beside. The first file that finds no place stops the loop.
    while (!g.waiting.empty()) {
        const auto place = place_for(g, g.waiting.front().small);
        if (!place) break;
        take_place(g, g.waiting.front().turn, *place);
        g.waiting.pop_front();
    }
    forget_if_idle(gate);
}

std::size_t TransferGates::withdraw(const std::string& gate, const std::optional<std::vector<std::string>>& ids) {
    std::lock_guard lock(mutex_);
    // Closing comes before the lookup, so a name without a gate is closed too.
    if (!ids) closed_.insert(gate);
    auto it = gates_.find(gate);
    if (it == gates_.end()) return 0;
    auto& waiting = it->second.waiting;
    const auto chosen = [&ids](const Waiter& w) {
        return !ids || std::find(ids->begin(), ids->end(), w.transfer_id) != ids->end();
    };
    std::size_t count = 0;
    for (auto& w : waiting) {
        if (!chosen(w)) continue;
        w.turn->give(Turn::Withdrawn);
        ++count;
    }
    // Erased only after each chosen ticket got its turn, since the entry holds the ticket.
    std::erase_if(waiting, chosen);
    forget_if_idle(gate);
    return count;
}

std::size_t TransferGates::waiting(const std::string& gate) const {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(gate);
    return it == gates_.end() ? 0 : it->second.waiting.size();
}

std::size_t TransferGates::running(const std::string& gate) const {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(gate);
    return it == gates_.end() ? 0 : it->second.running + it->second.beside;
}

// The caller holds the mutex, and its references into the gate are dead afterwards. A closed name
// stays closed, as that set is kept apart from the gates.
void TransferGates::forget_if_idle(const std::string& gate) {
    auto it = gates_.find(gate);
    if (it != gates_.end() && it->second.running == 0 && it->second.beside == 0 && it->second.waiting.empty())
        gates_.erase(it);
}

}  // namespace quillora
