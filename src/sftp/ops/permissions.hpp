// Changing the permission bits of a remote item over SFTP, or of a whole tree with a choice of
// which kinds of items change.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// One SETSTAT carrying only the permissions. With `recursive` the tree below is walked depth
// first, each folder changed before its contents; `target_type` "dirs" changes only folders,
// "files" only the rest, anything else every item. Links inside are neither changed nor
// followed. The walk goes on past failures and answers the first of them.
awaitable<Status> set_remote_permissions(SftpSession& sftp, std::string path, std::uint32_t permissions, bool recursive,
                                         std::optional<std::string> target_type);

}  // namespace quillora
