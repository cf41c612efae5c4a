// Whole files between an FTP session's own connection and a local file, for work that is no
// user transfer: external edits and relays through local files. No progress, no cancellation;
// the connection is left in image type.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/connection.hpp"
#include "ftp/error.hpp"
#include "ftp/session.hpp"

namespace quillora {

// For a reader that follows the local file while a download writes it: told the bytes written so
// far after every piece, and 0 when an attempt starts the file over.
using LocalFileGrowth = std::function<void(std::uint64_t written)>;
// For an upload of a file that is still being written: asked at the file's current end, with the
// bytes read so far; true when more bytes came, false at the real end, a failure ends the upload.
using LocalFileEnd = std::function<Result<bool>(std::uint64_t read)>;

// Blocking; the caller holds the connection. The local path is native.
FtpStatus ftp_download_to_local(FtpConnection& connection, const std::string& remote_path,
                                const std::filesystem::path& local_path, const LocalFileGrowth& grew = {});
// Makes the remote folder first.
FtpStatus ftp_upload_from_local(FtpConnection& connection, const std::filesystem::path& local_path,
                                const std::string& remote_path, const LocalFileEnd& at_end = {});

// The same on the blocking pool, holding the session connection throughout.
awaitable<FtpStatus> run_ftp_download(const FtpSession& session, std::string remote_path, std::string local_path);
awaitable<FtpStatus> run_ftp_upload(const FtpSession& session, std::string local_path, std::string remote_path);

// One reconnect and one more try after a lost connection; after any other failure the session
// connection is renewed and the failure answered.
awaitable<Status> ftp_download_reconnecting(const FtpSession& session, const std::string& remote_path,
                                            const std::string& local_path, LocalFileGrowth grew = {});
awaitable<Status> ftp_upload_reconnecting(const FtpSession& session, const std::string& local_path,
                                          const std::string& remote_path, LocalFileEnd at_end = {});
// The upload of a file that stands for the local one (an edited or watched file): the remote file
// is replaced whole or not at all, where the server allows (ftp_replace_file).
awaitable<Status> ftp_save_local_file_reconnecting(const FtpSession& session, const std::string& local_path,
                                                   const std::string& remote_path);

}  // namespace quillora
