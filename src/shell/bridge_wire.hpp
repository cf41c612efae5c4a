// The bridge's wire: a page call as the JSON text the page posts, the checks that it comes from
// our own page, the envelopes it is answered with, and the page's channel numbers in its arguments.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillora::shell {

// Below this a byte list is cheaper to send as it is.
inline constexpr std::size_t kByteListShortcut = 64 * 1024;

struct CommandRequest {
    std::string name;
    json::value args = json::object();
    std::uint64_t number = 0;  // the page's number for the call, also of its byte answer's messages
};

struct OperationRequest {
    std::string op;
    json::object args;
};

using PageRequest = std::variant<CommandRequest, OperationRequest>;

// The call in the page's text {token, kind, cmd | op, id, args}, when it carries our token and
// comes from our own page; else the text it is refused with. Arguments that are not an object
// read as none.
Result<PageRequest> read_page_call(std::string_view text, std::string_view token, bool from_own_page);

// Replaces each argument {"__channel": n} (the page's own channel number) by the program-wide id
// `reference(n)` gives.
void rewrite_channel_refs(json::value& args, const std::function<std::uint64_t(std::uint64_t)>& reference);

std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view text);
// A command's value; a long list of byte values as Base64, which the page turns back into the list.
std::string value_envelope(std::string_view value_json);
// Bytes in the answer itself, as Base64; `list`: the caller reads them as a list of numbers.
std::string bytes_envelope(std::span<const std::uint8_t> bytes, bool list);
// Bytes that follow the answer as messages numbered by the call.
std::string stream_envelope(std::size_t length, bool list);

}  // namespace quillora::shell
