// Finds the control connection for one user transfer: an idle pooled one, else a fresh login,
// else one returned to the pool within 20 s, else the session's own. Blocking.
#pragma once
#include <functional>
#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "ftp/connection.hpp"
#include "ftp/pool.hpp"
#include "ftp/session.hpp"
#include "ftp/transfer_stream.hpp"

namespace quillora {

struct FtpDispatchOutcome {
    FtpStatus result;
    bool used_session_connection = false;
};

// What a dispatch needs of the session, copied or shared so the session may close meanwhile.
struct FtpDispatchTarget {
    FtpConnectParams params;
    std::shared_ptr<FtpConnectionPool> pool;
    std::shared_ptr<FtpConnectionSlot> connection;
    FtpOpenOptions open_options{};
};

// A routine run on the connection found.
using FtpTransferRoutine = std::function<FtpStatus(FtpConnection& connection)>;

// Only a lost connection on the idle pooled connection is tried once more, on a fresh one.
FtpDispatchOutcome ftp_transfer_dispatch(const FtpDispatchTarget& target, const AppState& state,
                                         const std::string& transfer_id, const FtpTransferRoutine& routine);

FtpDispatchOutcome ftp_download_dispatch(const FtpDispatchTarget& target, const AppState& state,
                                         const FtpTransferJob& job, const DownloadRun& run);
FtpDispatchOutcome ftp_upload_dispatch(const FtpDispatchTarget& target, const AppState& state,
                                       const FtpTransferJob& job, const UploadRun& run);

}  // namespace quillora
