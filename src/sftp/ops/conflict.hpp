// Whether a remote destination exists, and whether an SSH session's server still answers.
#pragma once
#include <chrono>
#include <string>

#include "core/conflict_info.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

struct SshSession;

inline constexpr std::chrono::seconds kPingLimit{4};

// STAT of the path exactly as given, links followed, within the transfers' answer limit; any
// failure, an unanswered one too, means not found.
awaitable<ConflictInfo> remote_conflict_info(SftpSession& sftp, std::string path);

// True when the primary SFTP session (opened first when needed) resolves "." within 4 s.
// Never fails.
awaitable<bool> ping_ssh_session(SshSession& session);

}  // namespace quillora
