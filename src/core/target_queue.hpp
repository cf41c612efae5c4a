// Transfers that touch one file take turns at it: a transfer holds a key for each file it reads or
// writes, readers of a key share it, a writer has it alone, and each key serves its callers in the
// order they came. The wait is a task's wait (never a worker's), it ends when the caller's
// cancellation says so, and a key that nobody holds or waits for is forgotten.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime.hpp"

namespace quillora {

class TargetQueue {
public:
    enum class Use { Read, Write };
    struct Claim {
        std::string key;
        Use use = Use::Write;
    };

private:
    struct Ticket;

public:
    // The keys of one transfer, given back when it goes.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();

    private:
        friend class TargetQueue;
        void release();
        TargetQueue* queue_ = nullptr;
        std::vector<std::shared_ptr<Ticket>> tickets_;
    };

    // Every claimed key, one after the other in key order, so that two transfers that share two
    // keys cannot each hold one the other waits for. None when `cancelled` said so first: it is
    // asked every `poll` while waiting, and the keys taken so far go back.
    awaitable<std::optional<Hold>> take(std::vector<Claim> claims, std::function<bool()> cancelled,
                                        std::chrono::steady_clock::duration poll = std::chrono::milliseconds(200));

    // Keys held or waited for, and the claims waiting at them.
    std::size_t keys() const;
    std::size_t waiting() const;

private:
    struct Key {
        std::size_t readers = 0;
        bool writer = false;
        std::deque<std::shared_ptr<Ticket>> waiting;
    };

    void enqueue(const std::shared_ptr<Ticket>& ticket);
    // Gives the key back, or leaves its line when it was not granted yet.
    void leave(const std::shared_ptr<Ticket>& ticket);
    void grant_waiting(Key& key);  // mutex_ held
    static awaitable<bool> granted_within(std::shared_ptr<Ticket> ticket, std::chrono::steady_clock::duration poll);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Key> keys_;
};

}  // namespace quillora
