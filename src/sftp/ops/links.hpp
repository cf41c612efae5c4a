// Where a remote symbolic link leads, and whether that is a folder; the server's name of a path.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/symlink_info.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// `link_path` is the link's own path, `symlink_target` its target as the listing reported it.
// The server's REALPATH comes first; the listed target, READLINK and the path itself follow.
awaitable<Result<SymlinkInfo>> resolve_remote_symlink(SftpSession& session, std::string link_path,
                                                      std::optional<std::string> symlink_target);

// The server's own name of the file at `path` (REALPATH: no ".", no "//", no link on the way); for
// a file that is not there yet, its folder's name and its own. None when neither resolves.
awaitable<std::optional<std::string>> canonical_remote_path(SftpSession& session, std::string path);

}  // namespace quillora
