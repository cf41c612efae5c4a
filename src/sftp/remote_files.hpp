// The SFTP side of RemoteFiles: each call on the connection's primary SFTP session.
#pragma once
#include <memory>

#include "core/remote_files.hpp"

namespace quillora {

struct SshSession;

std::unique_ptr<RemoteFiles> sftp_remote_files(std::shared_ptr<SshSession> session);

}  // namespace quillora
