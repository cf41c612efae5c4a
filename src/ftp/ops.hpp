// Operations on an FTP session's own connection: reconnect, keep-alive, disconnect, listings.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json_reply.hpp"
#include "core/listing.hpp"
#include "core/packed_listing.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/blocking.hpp"
#include "ftp/session.hpp"

namespace quillora {

// ---- reconnect, keep-alive, disconnect ------------------------------------------------------

// Replaces the session connection by a fresh login, back in the remembered folder. On failure the
// old connection stays in place.
Status ftp_reconnect_blocking(const FtpConnectParams& params, FtpConnectionSlot& connection,
                              FtpCurrentDir& current_dir);
awaitable<Status> ftp_reconnect(const FtpSession& session);

// True when the connection is busy (nothing is sent then) or answers NOOP. Blocking, never waits
// for the connection.
bool ftp_keepalive(FtpConnectionSlot& connection);

// Runs fn(FtpConnection&) on the blocking pool while holding the session connection throughout.
template <class Fn>
auto on_session_connection(const FtpSession& session, Fn fn) {
    auto work = [slot = session.connection, fn = std::move(fn)]() mutable {
        auto guard = lock_mutex_blocking(slot->mutex);
        return fn(slot->connection);
    };
    return run_ftp_blocking(std::move(work), "Worker thread error: {}");
}

inline Status plain_status(const FtpStatus& status) {
    if (!status) return fail(status.error().text);
    return {};
}

// Runs `attempt` (an awaitable of an FtpResult); when it failed because the connection was lost,
// logs `log_line`, reconnects once and answers a second attempt. A failed reconnect answers the
// first failure.
template <class Attempt>
auto ftp_reconnecting(const FtpSession& session, const char* log_line, Attempt attempt) -> decltype(attempt()) {
    auto first = co_await attempt();
    if (first || !is_lost_connection(first.error())) co_return first;
    log_info("app_lib::ftp", "{}", log_line);
    if (auto reconnected = co_await ftp_reconnect(session); !reconnected) co_return first;
    co_return co_await attempt();
}

// A whole file over the session connection (fn(FtpConnection&) on the blocking pool): a retry
// after a lost connection; after any other failure the session connection is still renewed for
// whatever comes next.
template <class Fn>
awaitable<FtpStatus> ftp_whole_file_reconnecting(const FtpSession& session, const char* log_line, Fn fn) {
    auto attempt = [&session, &fn] { return on_session_connection(session, fn); };
    auto done = co_await ftp_reconnecting(session, log_line, attempt);
    if (!done && !is_lost_connection(done.error())) (void)co_await ftp_reconnect(session);
    co_return done;
}

// How long a closing session waits, at most, for the answers to its QUITs.
inline constexpr std::chrono::milliseconds FTP_FAREWELL_WAIT{1000};

// Raises the session's stop, so whatever waits on the server fails at once and no new connection
// opens; then QUIT on every idle pooled connection and on the session connection unless an
// operation holds it (that one is failing already), the answers awaited together for
// FTP_FAREWELL_WAIT at most. Every connection it reaches ends closed. Always succeeds.
void ftp_disconnect(FtpConnectionPool& pool, FtpConnectionSlot& connection, std::atomic<bool>& stop);

// ---- listings -------------------------------------------------------------------------------

// One folder in the server's order: MLSD unless the memo says the server lacks it, else CWD and
// LIST. The memo learns from the first answer. Blocking; the caller holds the connection.
FtpResult<std::vector<RemoteFileEntry>> ftp_list_entries(FtpConnection& connection, const std::string& path,
                                                         std::atomic<std::uint8_t>& memo);

// The folder the connection stands in: as ftp_list_entries reads it while the memo does not say
// the server lacks MLSD (LIST may leave names out: dot-files on some servers), else with LIST.
// Without a memo, LIST. Blocking; the caller holds the connection.
FtpResult<std::vector<RemoteFileEntry>> ftp_read_folder(FtpConnection& connection, const std::string& folder,
                                                        std::atomic<std::uint8_t>* memo);

// A long listing's lines are parsed in batches of about this many bytes of text (each line ended
// by "\n" alone), by a few threads while the rest arrives.
inline constexpr std::size_t kFtpListingBatchBytes = 256 * 1024;

struct FtpListing {
    std::string folder;           // the server's form of the folder (PWD)
    PackedRemoteEntries entries;  // in listing order, names that are not one path segment left out
    // When asked for and the server sent the entries in listing order: the listing reply, written
    // as they arrived, in place of `entries`.
    std::shared_ptr<JsonSource> reply;
};

// The remote pane's listing over the session connection (ftp_read_folder). Blocking.
FtpResult<FtpListing> ftp_list_directory(const std::string& path, FtpConnectionSlot& connection,
                                         FtpCurrentDir& current_dir, std::atomic<std::uint8_t>* mlsd_memo,
                                         bool with_reply = false);
awaitable<FtpResult<FtpListing>> run_ftp_list(const FtpSession& session, const std::string& path,
                                              bool with_reply = false);
// As run_ftp_list, with one reconnect and one more try when the connection was lost.
awaitable<FtpResult<FtpListing>> ftp_list_reconnecting(const FtpSession& session, const std::string& path,
                                                       bool with_reply = false);

}  // namespace quillora
