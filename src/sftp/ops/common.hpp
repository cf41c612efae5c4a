// What the remote file operations share beside the path rules and the reply checks: the plain
// STAT and LSTAT requests.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/remote_paths.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/protocol/codec.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

namespace sftp {
// A NAME reply: its entries.
Result<std::vector<NameEntry>> expect_names(const Result<ServerPacket>& reply);
}  // namespace sftp

using SftpClock = std::chrono::steady_clock;

// STAT (links followed) or LSTAT of a path.
awaitable<Result<sftp::ServerPacket>> sftp_stat(SftpSession& session, std::string path,
                                                std::optional<SftpClock::duration> timeout);
awaitable<Result<sftp::ServerPacket>> sftp_lstat(SftpSession& session, std::string path,
                                                 std::optional<SftpClock::duration> timeout);

}  // namespace quillora
