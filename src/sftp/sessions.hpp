// The SFTP sessions of a connection: one primary session shared by every file command, and up to
// four extra ones that single-file transfers take in turn.
#pragma once
#include <chrono>
#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"
#include "ssh/session.hpp"

namespace quillora {

inline constexpr std::size_t kMaxTransferChannels = 4;
inline constexpr std::chrono::seconds kSftpStartLimit{15};

// The connection's primary session, opened on first use; concurrent first users share one open.
// When the server opens no channel for it, an open extra session serves as the primary one.
awaitable<Result<std::shared_ptr<SftpSession>>> primary_sftp(SshSession& session);

// The session one single-file transfer uses: a new extra session while fewer than four are open,
// else the next in turn; the primary one when no extra session can be had.
awaitable<Result<std::shared_ptr<SftpSession>>> get_transfer_channel(SshSession& session);

}  // namespace quillora
