// Copies within the server of an SSH session: a list of items into a folder, or one item beside
// itself under a new name. The server's cp does the work (links kept as links, modes and times
// kept), so no data passes through the client; where the server runs no commands, the copy is
// the client's (remote/client_copy.hpp).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/remote_paths.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

struct SshSession;

// What a failed copy's or duplicate's cause follows.
inline constexpr std::string_view kCopyFailedPrefix = "Failed to copy remote files: ";
inline constexpr std::string_view kDuplicateFailedPrefix = "Failed to duplicate remote path: ";

// The cp command line for a list, or none when every path is blank.
std::optional<std::string> copy_command(const std::vector<std::string>& paths, std::string_view target_folder);
std::string duplicate_command(std::string_view source, std::string_view destination);

// What the server's cp made of a copy. A server that runs no commands leaves the copy to the
// client; any other failure is the result's error.
enum class ServerCopy { Done, NoCommands };

awaitable<Result<ServerCopy>> copy_remote_paths_ssh(SshSession& ssh, std::vector<std::string> paths,
                                                    std::string target_folder);

// The first of `destination`, then its numbered forms, that names nothing yet (LSTAT over the
// primary SFTP session), so a duplicate never lands on, or inside, an earlier one.
awaitable<Result<std::string>> free_duplicate_destination(SftpSession& sftp, std::string parent, std::string name);

// Copies source to destination.
awaitable<Result<ServerCopy>> duplicate_remote_path_ssh(SshSession& ssh, std::string source, std::string destination);

}  // namespace quillora
