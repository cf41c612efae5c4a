// The one way a value enters a remote shell command line: as a single-quoted POSIX shell word.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// 'value' with every ' written as '\''; nothing else changes, an empty value gives ''.
std::string shell_quote(std::string_view value);

// Each path quoted as above, in order, joined by one blank.
std::string shell_quote_paths(std::span<const std::string> paths);

}  // namespace quillora
