// Whole files between an FTP session's own connection and a local file, for work that is no
// user transfer: external edits and relays through local files. No progress, no cancellation;
// the connection is left in image type.
#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ftp/connection.hpp"
#include "ftp/error.hpp"
#include "ftp/session.hpp"

namespace quillora {

// Blocking; the caller holds the connection. The local path is native.
FtpStatus ftp_download_to_local(FtpConnection& connection, const std::string& remote_path,
                                const std::filesystem::path& local_path);
// Makes the remote folder first.
FtpStatus ftp_upload_from_local(FtpConnection& connection, const std::filesystem::path& local_path,
                                const std::string& remote_path);

// The same on the blocking pool, holding the session connection throughout.
awaitable<FtpStatus> run_ftp_download(const FtpSession& session, std::string remote_path, std::string local_path);
awaitable<FtpStatus> run_ftp_upload(const FtpSession& session, std::string local_path, std::string remote_path);

// One reconnect and one more try after a lost connection; after any other failure the session
// connection is renewed and the failure answered.
awaitable<Status> ftp_download_reconnecting(const FtpSession& session, const std::string& remote_path,
                                            const std::string& local_path);
awaitable<Status> ftp_upload_reconnecting(const FtpSession& session, const std::string& local_path,
                                          const std::string& remote_path);

}  // namespace quillora
