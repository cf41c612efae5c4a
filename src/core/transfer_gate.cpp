#include "core/transfer_gate.hpp"

#include <algorithm>

namespace quillora {

TransferGates::Ticket TransferGates::line_up(const std::string& gate, std::size_t width, std::string transfer_id,
                                             asio::any_io_executor executor, bool reopen) {
    auto ticket = std::make_shared<Oneshot<Turn>>(std::move(executor), 1);
    std::lock_guard lock(mutex_);
    if (reopen) closed_.erase(gate);
    if (closed_.contains(gate)) {
        ticket->try_send(boost::system::error_code{}, Turn::Withdrawn);
        return ticket;
    }
    Gate& g = gates_[gate];
    g.width = std::max<std::size_t>(width, 1);
    if (g.running < g.width && g.waiting.empty()) {
        ++g.running;
        ticket->try_send(boost::system::error_code{}, Turn::Go);
    } else {
        g.waiting.push_back({std::move(transfer_id), ticket});
    }
    return ticket;
}

awaitable<TransferGates::Turn> TransferGates::turn_of(Ticket ticket) {
    auto [ec, value] = co_await receive_next(*ticket);
    co_return ec ? Turn::Withdrawn : value;
}

awaitable<TransferGates::Turn> TransferGates::enter(std::string gate, std::size_t width, std::string transfer_id,
                                                    bool reopen) {
    auto executor = co_await asio::this_coro::executor;
    auto ticket = line_up(gate, width, std::move(transfer_id), std::move(executor), reopen);
    co_return co_await turn_of(std::move(ticket));
}

void TransferGates::leave(const std::string& gate) {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(gate);
    if (it == gates_.end()) return;
    Gate& g = it->second;
    if (g.running) --g.running;
    while (g.running < g.width && !g.waiting.empty()) {
        ++g.running;
        g.waiting.front().turn->try_send(boost::system::error_code{}, Turn::Go);
        g.waiting.pop_front();
    }
    forget_if_idle(gate);
}

std::size_t TransferGates::withdraw(const std::string& gate, const std::optional<std::vector<std::string>>& ids) {
    std::lock_guard lock(mutex_);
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
        w.turn->try_send(boost::system::error_code{}, Turn::Withdrawn);
        ++count;
    }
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
    return it == gates_.end() ? 0 : it->second.running;
}

void TransferGates::forget_if_idle(const std::string& gate) {
    auto it = gates_.find(gate);
    if (it != gates_.end() && it->second.running == 0 && it->second.waiting.empty()) gates_.erase(it);
}

}  // namespace quillora
