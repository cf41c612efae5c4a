// One whole file between the local disk and an FTP session, for the transfer commands.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/patterns.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/session.hpp"

namespace quillora {

struct FtpTransferJob {
    std::string transfer_id;
    std::string remote_path;
    std::string local_path;  // interface form, "/" separated
    std::optional<std::string> conflict_action;
    std::optional<std::uint64_t> file_size;  // downloads only
    FtpTransferMode mode = FtpTransferMode::Auto;
};

// Run the transfer on the blocking pool over a pooled, a fresh or the session's own connection;
// after a failure on the session's own connection the session reconnects before the answer.
awaitable<Status> ftp_download_command(AppState& state, AppHandle& app, std::shared_ptr<FtpSession> session,
                                       FtpTransferJob job);
awaitable<Status> ftp_upload_command(AppState& state, AppHandle& app, std::shared_ptr<FtpSession> session,
                                     FtpTransferJob job);

}  // namespace quillora
