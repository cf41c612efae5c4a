// The FTP ends of a copy between servers (core/remote_streams.hpp): whole files between the
// session's own connection and a local file, so they never stream straight.
#pragma once
#include <memory>
#include <string>

#include "core/remote_streams.hpp"
#include "ftp/session.hpp"

namespace quillora {

std::unique_ptr<StreamedRead> ftp_streamed_read(std::shared_ptr<FtpSession> session, std::string path);
std::unique_ptr<StreamedWrite> ftp_streamed_write(std::shared_ptr<FtpSession> session, std::string path);

}  // namespace quillora
