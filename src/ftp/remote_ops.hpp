// The FTP side of the remote pane's file commands. Until each is built over the session's own
// connection it answers the failure the user would see from it, saying it is not there yet.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/symlink_info.hpp"
#include "ftp/session.hpp"

namespace quillora {

// PWD for "" or ".", any other path unchanged.
awaitable<Result<std::string>> ftp_resolve_path(const FtpSession& session, const std::string& path);
// Where a link leads, by changing into it; never fails but for the worker task.
awaitable<Result<SymlinkInfo>> ftp_resolve_link(const FtpSession& session, const std::string& link_path,
                                                std::optional<std::string> joined_target);
awaitable<Result<std::vector<std::uint8_t>>> ftp_read_file_reconnecting(const FtpSession& session,
                                                                        const std::string& path);
awaitable<Status> ftp_write_file_reconnecting(const FtpSession& session, const std::string& path,
                                              std::vector<std::uint8_t> content);
awaitable<Status> ftp_create_empty_file(const FtpSession& session, const std::string& path, bool overwrite);
awaitable<Status> ftp_create_dir(const FtpSession& session, const std::string& path);
awaitable<Status> ftp_batch_create_dirs(const FtpSession& session, std::vector<std::string> paths);
awaitable<Status> ftp_rename(const FtpSession& session, const std::string& old_path, const std::string& new_path);

}  // namespace quillora
