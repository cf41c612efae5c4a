// One whole file between the local disk and an SSH connection's SFTP sessions.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/remote_files.hpp"
#include "core/result.hpp"
#include "core/transfer_steps.hpp"
#include "core/runtime.hpp"
#include "ssh/session.hpp"

namespace quillora {

// The SFTP side reads no transfer mode.
using SftpTransferJob = FileTransferJob;

// On a transfer channel of the connection, the transfer skeleton `run` over the SFTP steps.
awaitable<Status> sftp_download_file(SshSession& session, SftpTransferJob job, DownloadRun run);
awaitable<Status> sftp_upload_file(AppState& state, SshSession& session, SftpTransferJob job, UploadRun run);

}  // namespace quillora
