// Which FTP transfer type a file moves in: image (bytes unchanged) or ASCII (line ends converted).
// In automatic mode text files go as ASCII, everything else as image; PHP that an encoder turned
// into opaque code must keep its bytes, so an upload looks at the file's first 16 KiB first.
#pragma once
#include <span>
#include <string_view>

#include "core/patterns.hpp"
#include "ftp/client.hpp"
#include "ftp/error.hpp"

namespace quillora {

// Whether the name moves as text in automatic mode. Downloads, which cannot look inside, pass
// php_family_as_binary = true.
bool is_text_file_name(std::string_view name, bool php_family_as_binary);

// Whether the first bytes of a file must not go as text: control bytes, invalid UTF-8, or an
// encoded-PHP header.
bool looks_binary(std::span<const char> header);

// The type for an upload of the open file descriptor `source` named `name`. May read its first
// 16 KiB; the file is at its start again on success.
FtpResult<FtpTransferType> choose_upload_transfer_type(FtpTransferMode mode, std::string_view name, int source);

}  // namespace quillora
