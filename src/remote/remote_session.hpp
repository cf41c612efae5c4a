// Every remote file command finds its session here: the FTP map first, then the SSH map. The
// choice of engine is made here, once: RemoteFiles answers for either.
#pragma once
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/remote_files.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

struct RemoteSession {
    std::shared_ptr<FtpSession> ftp;
    std::shared_ptr<SshSession> ssh;
};

awaitable<Result<RemoteSession>> resolve_remote_session(AppState& state, const std::string& id);

// The engine of a session already resolved.
std::unique_ptr<RemoteFiles> remote_files_of(RemoteSession session);
// The session's files through its engine; "Session '{}' not found" as above.
awaitable<Result<std::unique_ptr<RemoteFiles>>> resolve_remote_files(AppState& state, const std::string& id);

}  // namespace quillora
