// Renaming a remote item in place over SFTP. Where each item of a move lands, and the refusal to
// move a folder into itself, are the path rules of remote_paths.hpp.
#pragma once
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// The protocol's basic RENAME, both paths as given, within the transfers' answer limit: the server
// decides whether an existing new path is replaced or refused.
awaitable<Status> rename_remote_path(SftpSession& session, std::string old_path, std::string new_path);

}  // namespace quillora
