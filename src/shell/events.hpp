// Events for the page, collected between two turns of the main loop and delivered as one script.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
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

// Events queued from any thread and handed to the page in order by the main loop. The window's own
// events leave on the next turn; the backend's wait up to a frame, so that a command's last events
// usually ride in its answer (take()), one message to the page rather than two.
class EventQueue {
public:
    // Main thread; never with an empty batch.
    using Deliver = std::function<void(std::vector<PendingEvent> batch)>;
    // A busy folder transfer then sends the page a few dozen event scripts a second rather than
    // hundreds, each of which it must parse.
    static constexpr unsigned kHoldMs = 16;

    explicit EventQueue(Deliver deliver);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread.
    void push(std::string_view event, std::string payload_json);
    // Main thread. The events waiting, in order; the delivery they waited for is called off.
    std::vector<PendingEvent> take();
    // Main thread. Delivers the events waiting now.
    void flush();

private:
    static int on_due(void* self);

    Deliver deliver_;
    std::mutex mutex_;
    std::vector<PendingEvent> events_;
    unsigned source_ = 0;   // the pending delivery
    bool holding_ = false;  // it is a backend hold, which the window's next event cuts short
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
