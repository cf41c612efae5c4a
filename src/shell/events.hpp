// Events for the page, collected between two turns of the main loop and delivered as one script.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::shell {

struct PendingEvent {
    std::string event;
    std::string payload_json;  // compact JSON from the backend
};

// One call of the page's delivery function with every event in order; nothing when there is none.
std::string build_event_script(const std::vector<PendingEvent>& events);

// A reply envelope (a JSON object) that also carries `events`, which the page delivers, in order,
// before it hands the reply's value to the caller. The envelope unchanged when there is none.
std::string with_events(std::string envelope, const std::vector<PendingEvent>& events);

// The bytes of a compact JSON array whose every element is an integer 0..255 ("[1,0,255]"), or
// nothing. Such a reply reaches the page as Base64 and becomes the same array there, far faster
// than the page would parse the JSON.
std::optional<std::vector<std::uint8_t>> parse_byte_list(std::string_view json);

// Appends the standard Base64 form (with padding) of bytes to out.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// A JSON string literal (also a valid JavaScript one) for text.
std::string json_quote(std::string_view text);

}  // namespace quillora::shell
