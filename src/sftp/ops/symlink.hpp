// Creating a symbolic link on the server of an SSH session: by one "ln -s" over an exec channel,
// or over SFTP where the server runs no commands.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

struct SshSession;

std::string symlink_command(std::string_view target, std::string_view link_path);

// Both paths are cleaned (trimmed, "\" made "/"); the target is written into the link as it then
// stands, and need not exist.
awaitable<Status> create_remote_symlink(SshSession& ssh, std::string target, std::string link_path);

// SYMLINK, the two paths in the order the server reads them (sftp::server_traits); the failure
// is the server's word.
awaitable<Status> sftp_symlink(SftpSession& sftp, std::string target, std::string link_path);

}  // namespace quillora
