/*
 * Thin calls into the session's connection pool, plus a checkout that prefers an idle connection
 * and logs in anew when there is none or it no longer answers.
 */
#include "ftp/pool.hpp"

#include "core/app_state.hpp"

namespace quillora {

std::optional<PooledFtpConnection> ftp_pool_acquire(FtpConnectionPool& pool, std::chrono::steady_clock::duration wait,
                                                    const AppState& state, const std::string& transfer_id) {
    // The check reads the state each time it is called, so a cancellation made after the wait
    // began is seen too.
    return pool.acquire(wait, [&] { return state.is_transfer_cancelled(transfer_id); });
}

void ftp_pool_return(FtpConnectionPool& pool, PooledFtpConnection entry) { pool.give_back(std::move(entry)); }

void ftp_pool_discard(FtpConnectionPool& pool) { pool.discard(); }

std::vector<PooledFtpConnection> ftp_pool_drain(FtpConnectionPool& pool) { return pool.drain(); }

FtpResult<PooledFtpConnection> ftp_checkout_connection(FtpConnectionPool& pool, const FtpConnectParams& params,
                                                       const FtpOpenOptions& options) {
    if (auto idle = pool.take_idle()) {
        if (idle->connection->noop()) return std::move(*idle);
        // Only one idle connection is tried: after a failed NOOP the code goes on to a fresh
        // login, not to the next idle one.
        pool.discard();  // stale: dropped without QUIT
    }
    auto fresh = ftp_open_connection(params, options);
    if (!fresh) return ftp_fail(std::move(fresh.error()));
    // Registered only once the login succeeded; a failed open returns above and leaves nothing
    // registered.
    pool.register_fresh();
    return PooledFtpConnection{std::move(fresh->connection)};
}

std::optional<PooledFtpConnection> ftp_crawl_reconnect(FtpConnectionPool& pool, const FtpConnectParams& params,
                                                       const FtpOpenOptions& options) {
    auto connection = ftp_checkout_connection(pool, params, options);
    // The error text is dropped here.
    if (!connection) return std::nullopt;
    return std::move(*connection);
}

}  // namespace quillora
