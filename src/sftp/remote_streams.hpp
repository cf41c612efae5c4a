// The SFTP ends of a copy between servers (core/remote_streams.hpp), each on a transfer channel of
// its connection, so that a long copy leaves the primary session to the file commands. Two SFTP
// ends stream straight: READs run ahead on the source while WRITEs are in flight on the destination.
#pragma once
#include <memory>
#include <string>

#include "core/remote_streams.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session.hpp"

namespace quillora {

awaitable<Result<std::unique_ptr<StreamedRead>>> sftp_streamed_read(std::shared_ptr<SshSession> ssh, std::string path);
awaitable<Result<std::unique_ptr<StreamedWrite>>> sftp_streamed_write(std::shared_ptr<SshSession> ssh,
                                                                      std::string path);

}  // namespace quillora
