// The pool of a session's extra connections: idle ones kept as a stack (the most recently
// returned is reused first), plus a count of those out with a transfer, so that a waiter knows
// whether anything can still come back.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

inline constexpr std::size_t FTP_POOL_MAX_IDLE = 12;
inline constexpr std::chrono::seconds FTP_POOL_WAIT{20};
// How late a waiter notices its transfer was cancelled, at most.
inline constexpr std::chrono::milliseconds FTP_POOL_WAIT_SLICE{200};

// The connection's transfer type travels with its client.
template <class Connection>
struct BasicPooledConnection {
    Connection connection;
};

// Connection needs quit(): the polite end of a surplus connection.
template <class Connection>
class BasicConnectionPool {
public:
    using Entry = BasicPooledConnection<Connection>;

    // The newest idle connection, counted as in use.
    std::optional<Entry> take_idle() {
        std::lock_guard guard(mutex_);
        return pop_locked();
    }

    // Counts a fresh connection that will later be returned or discarded like a pooled one.
    void register_fresh() {
        std::lock_guard guard(mutex_);
        ++in_use_;
    }

    // Waits up to `wait` for an idle connection; nothing when cancelled, when nothing is out
    // that could come back, or when the time is up.
    std::optional<Entry> acquire(std::chrono::steady_clock::duration wait, const std::function<bool()>& cancelled) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (cancelled()) return std::nullopt;
            if (auto entry = pop_locked()) return entry;
            if (in_use_ == 0) return std::nullopt;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, FTP_POOL_WAIT_SLICE);
            ++waiting_;
            wake_.wait_for(lock, slice);
            --waiting_;
        }
    }

    // Back after successful use; beyond FTP_POOL_MAX_IDLE idle ones the connection is closed
    // with QUIT, outside the lock.
    void give_back(Entry entry) {
        std::unique_lock lock(mutex_);
        const std::size_t idle = idle_.size();
        if (in_use_ > 0) --in_use_;
        if (idle < FTP_POOL_MAX_IDLE) {
            idle_.push_back(std::move(entry));
            wake_.notify_one();
            return;
        }
        wake_.notify_all();
        lock.unlock();
        entry.connection.quit();
    }

    // The caller's counted connection failed and is gone.
    void discard() {
        std::lock_guard guard(mutex_);
        const std::size_t counted = in_use_;
        if (in_use_ > 0) --in_use_;
        // With nothing left that could come back, every waiter must see it at once.
        if (counted > 1 || !idle_.empty())
            wake_.notify_one();
        else
            wake_.notify_all();
    }

    // Every idle connection, for the caller to end; the counted ones are forgotten.
    std::vector<Entry> drain() {
        std::lock_guard guard(mutex_);
        in_use_ = 0;
        std::vector<Entry> taken = std::exchange(idle_, {});
        wake_.notify_all();
        return taken;
    }

    std::size_t idle_count() const {
        std::lock_guard guard(mutex_);
        return idle_.size();
    }
    std::size_t in_use() const {
        std::lock_guard guard(mutex_);
        return in_use_;
    }
    // Callers of acquire() blocked in their wait right now.
    std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return waiting_;
    }

private:
    std::optional<Entry> pop_locked() {
        if (idle_.empty()) return std::nullopt;
        Entry entry = std::move(idle_.back());
        idle_.pop_back();
        ++in_use_;
        return entry;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> idle_;
    std::size_t in_use_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace quillora

#include "ftp/connection.hpp"

namespace quillora {

class AppState;

using FtpConnectionPool = BasicConnectionPool<FtpConnection>;
using PooledFtpConnection = BasicPooledConnection<FtpConnection>;

// For a transfer whose fresh connection failed to open: waits for a returned one, giving up when
// `transfer_id` is cancelled.
std::optional<PooledFtpConnection> ftp_pool_acquire(FtpConnectionPool& pool, std::chrono::steady_clock::duration wait,
                                                    const AppState& state, const std::string& transfer_id);
void ftp_pool_return(FtpConnectionPool& pool, PooledFtpConnection entry);
void ftp_pool_discard(FtpConnectionPool& pool);
std::vector<PooledFtpConnection> ftp_pool_drain(FtpConnectionPool& pool);

// A working connection for a crawl worker, counted in use: the newest idle one that answers NOOP,
// else a fresh login; the login's failure when neither works.
FtpResult<PooledFtpConnection> ftp_checkout_connection(FtpConnectionPool& pool, const FtpConnectParams& params,
                                                       const FtpOpenOptions& options = {});
// ftp_checkout_connection without the failure.
std::optional<PooledFtpConnection> ftp_crawl_reconnect(FtpConnectionPool& pool, const FtpConnectParams& params,
                                                       const FtpOpenOptions& options = {});

}  // namespace quillora
