// Decisions several areas share: ignore patterns, lost connections, the FTP transfer type.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The first pattern that excludes the item, exactly as listed, or nothing.
std::optional<std::string> match_ignore_pattern(std::string_view name, std::string_view relative_path,
                                                const std::vector<std::string>& patterns);

// Whether a failure text means the connection to the server was lost.
bool is_connection_error(std::string_view error_text);

enum class FtpTransferMode { Auto, Image, Ascii };
FtpTransferMode parse_ftp_transfer_mode(const std::optional<std::string>& value);

}  // namespace quillora
