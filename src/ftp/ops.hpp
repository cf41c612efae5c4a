// Operations on an FTP session's own connection: reconnect, keep-alive, disconnect, listings.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/listing.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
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

// QUIT on every idle pooled connection, then on the session connection. Always succeeds.
void ftp_disconnect(FtpConnectionPool& pool, FtpConnectionSlot& connection);

// ---- listings -------------------------------------------------------------------------------

// One folder in the server's order: MLSD unless the memo says the server lacks it, else CWD and
// LIST. The memo learns from the first answer. Blocking; the caller holds the connection.
FtpResult<std::vector<RemoteFileEntry>> ftp_list_entries(FtpConnection& connection, const std::string& path,
                                                         std::atomic<std::uint8_t>& memo);

struct FtpListing {
    std::string folder;  // the server's form of the folder (PWD)
    std::vector<RemoteFileEntry> entries;  // in listing order
};

// The remote pane's listing over the session connection (LIST). Blocking.
FtpResult<FtpListing> ftp_list_directory(const std::string& path, FtpConnectionSlot& connection,
                                         FtpCurrentDir& current_dir);
awaitable<FtpResult<FtpListing>> run_ftp_list(const FtpSession& session, const std::string& path);
// As run_ftp_list, with one reconnect and one more try when the connection was lost.
awaitable<FtpResult<FtpListing>> ftp_list_reconnecting(const FtpSession& session, const std::string& path);

}  // namespace quillora
