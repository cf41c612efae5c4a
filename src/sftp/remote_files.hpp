// The SFTP side of RemoteFiles: each call on the connection's primary SFTP session, or a command
// on the server where one does the work.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/remote_files.hpp"

namespace quillora {

struct SshSession;

// The copies within the server, whose road through this client (where the server runs no cp)
// streams like a remote-to-remote transfer and so lives above the engine (src/remote), which
// hands them in. Each takes the state, the session's id and the session.
struct SftpServerCopies {
    awaitable<Status> (*copy_into)(AppState&, std::string, std::shared_ptr<SshSession>, std::vector<std::string>,
                                   std::string);
    awaitable<Status> (*duplicate)(AppState&, std::string, std::shared_ptr<SshSession>, std::string, std::string);
};

std::unique_ptr<RemoteFiles> sftp_remote_files(std::shared_ptr<SshSession> session, SftpServerCopies copies);

}  // namespace quillora
