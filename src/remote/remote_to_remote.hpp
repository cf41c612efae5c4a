// One file from a path on one connected server to a path on another, or on the same one: a copy
// by the server itself when both paths lie on one SSH session, a relay through a local temporary
// file when either side is FTP, else a copy streamed from one SFTP session into the other.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/conflict_action.hpp"
#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

inline constexpr const char* kRemoteToRemoteTarget = "app_lib::commands::sftp";
inline constexpr const char* kSameFile = "Source and destination are the same file";

struct RemoteTransferRequest {
    std::string src_session_id;
    std::string dest_session_id;
    std::string transfer_id;
    std::string src_path;
    std::string dest_path;
    std::optional<std::uint64_t> file_size;
    ConflictAction conflict_action;
};

// Success (a skipped transfer included) or the error text; progress goes out as the transfer's
// events, always with the direction "upload".
awaitable<Status> transfer_remote_to_remote(AppState& state, AppHandle& app, RemoteTransferRequest request);

// The path as the transfer uses it: white space trimmed at both ends, every "\" made "/".
std::string normalize_transfer_path(std::string_view path);

// The one shell command of the copy by the server: the destination's folder made first when the
// path names one, then a copy that keeps modes, owners, times and links, else a plain one.
std::string server_copy_command(std::string_view src_path, std::string_view dest_path);

}  // namespace quillora
