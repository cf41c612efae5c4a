// One whole file between the local disk and an SSH connection's SFTP sessions.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/conflict_action.hpp"
#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session.hpp"

namespace quillora {

struct SftpTransferJob {
    std::string transfer_id;
    std::string remote_path;
    std::string local_path;  // interface form, "/" separated
    ConflictAction conflict_action;
    std::optional<std::uint64_t> file_size;
};

awaitable<Status> sftp_download_file(AppState& state, AppHandle& app, SshSession& session, SftpTransferJob job);
awaitable<Status> sftp_upload_file(AppState& state, AppHandle& app, SshSession& session, SftpTransferJob job);

}  // namespace quillora
