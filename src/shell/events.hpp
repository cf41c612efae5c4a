// Events for the page, collected between two turns of the main loop and delivered as one script.
#pragma once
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

// A JSON string literal (also a valid JavaScript one) for text.
std::string json_quote(std::string_view text);

}  // namespace quillora::shell
