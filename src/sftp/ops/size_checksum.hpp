// Folder sizes and file digests of an SSH session, computed on the server by one shell command;
// a digest falls back to reading the file over SFTP when the server gives no usable answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/remote_files.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

struct SshSession;

std::string dir_size_command(std::string_view path);
std::string checksum_command(std::string_view path, bool md5);

// The first whitespace-separated token of a command's output, as a plain decimal number
// (an optional "+", digits only, no overflow).
std::optional<std::uint64_t> parse_dir_size(std::string_view output);
// The first token without its leading "\"s (a tool marks escaped names so); none when nothing is left.
std::optional<std::string> parse_checksum_output(std::string_view output);

// The folder's size by du on the server (30 s).
awaitable<Result<std::uint64_t>> remote_dir_size(SshSession& ssh, std::string path);
// The digest by the server's tools (60 s), else over the primary SFTP session.
awaitable<Result<std::string>> remote_checksum(SshSession& ssh, std::string path, bool md5);
// The digest of a remote file read over SFTP, in lower-case hexadecimal.
awaitable<Result<std::string>> sftp_file_digest(SftpSession& sftp, std::string path, bool md5);

}  // namespace quillora
