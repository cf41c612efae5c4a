// The FTP side of RemoteFiles: the session's reconnecting operations.
#pragma once
#include <memory>

#include "core/remote_files.hpp"
#include "ftp/session.hpp"

namespace quillora {

std::unique_ptr<RemoteFiles> ftp_remote_files(std::shared_ptr<FtpSession> session);

}  // namespace quillora
