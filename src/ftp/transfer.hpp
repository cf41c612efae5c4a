// One whole file between the local disk and an FTP session, for the transfer commands.
#pragma once
#include <memory>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/session.hpp"
#include "ftp/transfer_stream.hpp"

namespace quillora {

// Run the transfer on the blocking pool over a pooled, a fresh or the session's own connection;
// after a failure on the session's own connection the session reconnects before the answer.
// Each runs the transfer skeleton `run` there.
awaitable<Status> ftp_download_command(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job,
                                       DownloadRun run);
awaitable<Status> ftp_upload_command(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job,
                                     UploadRun run);

}  // namespace quillora
