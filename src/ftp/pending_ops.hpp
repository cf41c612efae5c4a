// FTP sides of the remote pane's copy, delete, permission, checksum and conflict commands. Until
// the FTP client does this work, each answers that it is not available yet; the command bodies
// already route here with the arguments the work needs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/conflict_info.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/session.hpp"

namespace quillora {

// One file from source to destination through a local temporary file.
awaitable<Status> ftp_copy_via_temp(const FtpSession& session, std::string source, std::string destination);
// A folder with everything below it; a file or link.
awaitable<Status> ftp_remove_dir(const FtpSession& session, std::string path);
awaitable<Status> ftp_remove_file(const FtpSession& session, std::string path);
// SITE CHMOD on the path, and on the tree below it when recursive.
awaitable<Status> ftp_set_permissions(const FtpSession& session, std::string path, std::uint32_t permissions,
                                      bool recursive, std::optional<std::string> target_type);
// The file's MD5 (md5 true) or SHA-256 digest in lower-case hexadecimal.
awaitable<Result<std::string>> ftp_file_checksum(const FtpSession& session, std::string path, bool md5);
// Whether the path exists, by its SIZE answer.
awaitable<Result<ConflictInfo>> ftp_conflict_info(const FtpSession& session, std::string path);

}  // namespace quillora
