// The FTP side of the remote pane's copy, delete, permission and checksum commands, over the
// session's own connection.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/session.hpp"

namespace quillora {

inline constexpr const char* kFtpCopyTempPrefix = "quillora-ftp-copy-";

// FTP has no copy command, and a folder is not walked to copy it file by file.
inline constexpr const char* kFtpFolderCopyRefused = "Folders cannot be copied on FTP servers: '{}'";

// One file from source to destination through a private local temporary file, each leg with
// one reconnect; the temporary file is gone afterwards whatever happened. A folder as the source
// is refused before anything is fetched or stored.
awaitable<Status> ftp_copy_via_temp(const FtpSession& session, std::string source, std::string destination);

// The caller raises `stop` when it no longer waits (deadline, cancelled deletion): the removal
// then sends no further CWD, DELE or RMD.
using FtpStopFlag = std::shared_ptr<std::atomic<bool>>;
// A folder with everything below it (RMD first; else walk, DELE the files, RMD deepest first).
awaitable<Status> ftp_remove_dir(const FtpSession& session, std::string path, FtpStopFlag stop);
// DELE with the path as given.
awaitable<Status> ftp_remove_file(const FtpSession& session, std::string path, FtpStopFlag stop);

inline constexpr const char* kPermissionChangeCancelled = "Permission change cancelled by user";

// SITE CHMOD on the path, and on the tree below it when recursive ("all", "dirs" or "files"), with
// one reconnect and one more try when the connection was lost. A raised `cancel` (the cancel-all
// flag current when the change began) stops a recursive change before its next folder or target.
awaitable<Status> ftp_set_permissions_reconnecting(const FtpSession& session, std::string path,
                                                   std::uint32_t permissions, bool recursive,
                                                   std::optional<std::string> scope, CancelFlag cancel);

// The file's MD5 (md5 true) or SHA-256 digest in lower-case hexadecimal, hashed as it arrives.
// After a failure the session connection is renewed for the next command, without a retry.
awaitable<Result<std::string>> ftp_calculate_checksum(const FtpSession& session, std::string path, bool md5);

}  // namespace quillora
