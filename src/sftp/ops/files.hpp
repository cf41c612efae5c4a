// Whole remote files to and from memory, creating an empty one, and streaming a local file up.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// The whole file, or the text `too_large` (one of the two above) once more than `limit` bytes have
// come in. Each request waits at most sftp_transfer::answer_limit(), as do those of the other
// whole-file reads and of create_remote_file.
awaitable<Result<std::vector<std::uint8_t>>> read_remote_file_bounded(SftpSession& session, std::string path,
                                                                      std::size_t limit, const char* too_large);

// The editor's save: `content` replaces the file whole or not at all, where the server allows
// (replace_remote_file). `content` must outlive the call.
awaitable<Status> write_remote_file(SftpSession& session, std::string path, std::span<const std::uint8_t> content);

// An empty file. Without `overwrite` an existing file is never touched: the file is created
// exclusively, whatever the existence check said.
awaitable<Status> create_remote_file(SftpSession& session, std::string path, bool overwrite);

// "Failed to read remote file: {}"; a server that stopped answering is named with the file.
std::string remote_read_failure(std::string_view path, const std::string& error);

// The remote path without its last component, "\" counting as a separator too, every "\" made "/".
std::string remote_parent_folder(std::string_view path);

// Opens the remote file to be written from its start (created or emptied). When that fails, the
// parent folder is created and the open tried once more; the failure then names both errors.
// Each OPEN waits at most `limit` when one is given.
awaitable<Result<std::string>> open_remote_for_upload(SftpSession& session, std::string remote_path,
                                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The same after an OPEN of the file failed with `initial_error`: creates the parent folder and opens
// again, unless that OPEN timed out.
awaitable<Result<std::string>> reopen_remote_for_upload(SftpSession& session, std::string remote_path,
                                                        std::string initial_error,
                                                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Streams a local file into the remote file itself (created or emptied), creating the remote
// parent folder when the first open fails.
awaitable<Status> upload_local_file_to_remote(SftpSession& session, std::filesystem::path local_path,
                                              std::string remote_path);
// The same for a file that stands for the local one (an edited or watched file): the remote file
// is replaced whole or not at all, where the server allows (replace_remote_file).
awaitable<Status> save_local_file_to_remote(SftpSession& session, std::filesystem::path local_path,
                                            std::string remote_path);

// Copies the remote file into a local file created (or emptied) with mode 0600, never through a
// link planted at its name. `grew`, when given, is told 0 once the file is empty and then the
// bytes written so far after every piece, for a reader that follows the file.
awaitable<Status> download_remote_file_to_local(SftpSession& session, std::string remote_path,
                                                std::filesystem::path local_path,
                                                std::function<void(std::uint64_t)> grew = {});

}  // namespace quillora
