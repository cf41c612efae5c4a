// Text helpers: UTF-8 repair and Unicode-aware case mapping.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// Replaces every ill-formed UTF-8 sequence with U+FFFD, as servers may send any bytes.
std::string sanitize_utf8(std::string_view bytes);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends one code point (at most U+10FFFF, not a surrogate) in UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// Full Unicode lower-casing (context-sensitive, e.g. a final capital sigma becomes "ς").
std::string unicode_lower(std::string_view utf8);

// Unicode's White_Space property, the code points ICU's u_isUWhiteSpace accepts.
bool is_unicode_space(std::uint32_t code_point);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

std::string ascii_lower(std::string_view text);

// A server's text made safe to show or log: ill-formed UTF-8 and every control character (C0,
// DEL, C1) but the blanks become U+FFFD; each tab and line break becomes a space. Terminal
// escape sequences so lose their introducer.
std::string printable_text(std::string_view text);

// A text in double quotes with the escapes log lines use: \" \\ \n \r \t \0, other control
// characters (C0, DEL, C1) as \u{hex}.
std::string debug_quoted(std::string_view text);
// A JSON string literal, appended to `out`: the escapes of JSON, and every ill-formed UTF-8
// sequence as U+FFFD so the text stays valid JSON. The one writer of JSON text by hand.
void append_json_string(std::string& out, std::string_view text);
std::string json_quoted(std::string_view text);

// "None", or "Some(" + the quoted text + ")".
std::string debug_optional(const std::optional<std::string>& value);
// "None", or "Some(" + the number + ")".
std::string debug_optional(const std::optional<std::uint64_t>& value);

}  // namespace quillora
