// Text helpers: UTF-8 repair and Unicode-aware case mapping.
#pragma once
#include <string>
#include <string_view>

namespace quillora {

// Replaces every ill-formed UTF-8 sequence with U+FFFD, as servers may send any bytes.
std::string sanitize_utf8(std::string_view bytes);

// Full Unicode lower-casing (context-sensitive, e.g. a final capital sigma becomes "ς").
std::string unicode_lower(std::string_view utf8);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace quillora
