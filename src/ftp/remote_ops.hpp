// The FTP side of the remote pane's file commands over the session's own connection: whole-file
// reads and writes, new files and folders, path queries and rename.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/conflict_info.hpp"
#include "core/read_limits.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/symlink_info.hpp"
#include "ftp/session.hpp"

namespace quillora {

inline constexpr std::size_t FTP_MEMORY_READ_LIMIT = kBinaryReadLimit;
inline constexpr const char* kFtpFileTooLarge = kBinaryLimitText;

// ---- whole files --------------------------------------------------------------------------

// The file's bytes, at most FTP_MEMORY_READ_LIMIT; one reconnect and one more try when the
// connection was lost.
awaitable<Result<std::vector<std::uint8_t>>> ftp_read_file_reconnecting(const FtpSession& session,
                                                                        const std::string& path);
awaitable<Status> ftp_write_file_reconnecting(const FtpSession& session, const std::string& path,
                                              std::vector<std::uint8_t> content);
// An empty file. Without overwrite an existing file is refused, never emptied.
awaitable<Status> ftp_create_empty_file(const FtpSession& session, const std::string& path, bool overwrite);

// ---- folders ------------------------------------------------------------------------------

// "dir\sub\ " -> "dir/sub": white space trimmed, "\" as "/", trailing "/" dropped.
std::string normalize_ftp_dir_path(std::string_view path);
// The prefixes the parent walk makes: "/a/b/c" -> "/a", "/a/b", "/a/b/c"; "a//b" -> "a", "a/b".
std::vector<std::string> ftp_dir_prefixes(const std::string& normalized);
// MKD of the whole (normalised) path, and when refused MKD of every prefix; the last MKD's
// outcome. Blocking; the caller holds the connection.
FtpStatus ftp_create_dir_blocking(FtpConnection& connection, const std::string& normalized);

// The folder and its missing parents. Never fails but for the worker task: for callers that go
// on to write into it.
awaitable<Status> ftp_create_dir(const FtpSession& session, const std::string& path);
// The same, then a folder that still is not there is a failure (the server refused it).
awaitable<Status> ftp_make_dir(const FtpSession& session, const std::string& path);
// A list of folders over one pooled or fresh connection, shortest first, nothing asked twice.
// Never fails but for the worker task.
awaitable<Status> ftp_batch_create_dirs(const FtpSession& session, std::vector<std::string> paths);

// ---- path queries -------------------------------------------------------------------------

// PWD for "", blanks or ".", any other path unchanged.
awaitable<Result<std::string>> ftp_resolve_path(const FtpSession& session, const std::string& path);
// Where a link leads, by changing into it; never fails but for the worker task.
awaitable<Result<SymlinkInfo>> ftp_resolve_link(const FtpSession& session, const std::string& link_path,
                                                std::optional<std::string> joined_target);
// Whether the path exists, by its SIZE answer; `modified` is always 0.
awaitable<Result<ConflictInfo>> ftp_conflict_info(const FtpSession& session, std::string path);

// ---- rename -------------------------------------------------------------------------------

awaitable<Status> ftp_rename(const FtpSession& session, const std::string& old_path, const std::string& new_path);

}  // namespace quillora
