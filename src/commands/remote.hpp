// Every remote file command first finds the session it works on: an FTP session, else an SSH one.
#pragma once
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

struct RemoteSession {
    std::shared_ptr<FtpSession> ftp;  // exactly one of the two is set
    std::shared_ptr<SshSession> ssh;
};

// The FTP map first, then the SSH map; "Session '{}' not found" when neither has the id.
awaitable<Result<RemoteSession>> resolve_remote_session(AppState& state, const std::string& id);

}  // namespace quillora
