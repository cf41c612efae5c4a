#include "shell/events.hpp"

#include "core/json.hpp"

namespace quillora::shell {

std::string json_quote(std::string_view text) { return json::serialize(json::string(text)); }

std::string build_event_script(const std::vector<PendingEvent>& events) {
    if (events.empty()) return {};
    std::size_t size = 64;
    for (const auto& e : events) size += e.event.size() + e.payload_json.size() + 8;
    std::string script;
    script.reserve(size);
    // The bridge module defines the delivery function; before it loads, events have no listener.
    script += "window.__quilloraDeliver&&window.__quilloraDeliver([";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) script += ',';
        script += '[';
        script += json_quote(events[i].event);
        script += ',';
        script += events[i].payload_json.empty() ? std::string_view("null") : std::string_view(events[i].payload_json);
        script += ']';
    }
    script += "]);";
    return script;
}

}  // namespace quillora::shell
