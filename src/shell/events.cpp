/*
 * Collects events for the page and delivers them in batches, and holds the text encoding shared by
 * scripts and answers. Pushing arms a single GLib source; when it fires, the whole queue goes to
 * the deliver callback, unless take() has already emptied it. A batch can be rendered as a script
 * that calls the page or be attached to an answer envelope. Payloads are inserted as they stand,
 * so they must already be JSON.
 */
#include "shell/events.hpp"

#include <glib.h>

#include "core/json.hpp"

namespace quillora::shell {

EventQueue::EventQueue(Deliver deliver) : deliver_(std::move(deliver)) {}

EventQueue::~EventQueue() {
    // The source carries a raw pointer to this queue.
    if (source_) g_source_remove(source_);
}

void EventQueue::push(std::string_view event, std::string payload_json) {
    // True on the thread that currently owns the default main context. Its events go out on the
    // next loop turn; those of other threads wait kHoldMs so that more can join the batch.
    const bool from_window = g_main_context_is_owner(g_main_context_default());
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    // A pending source is enough, except that an event from the window replaces a running hold
    // timer. The held events then leave early with it, in push order.
    if (source_ && !(from_window && holding_)) return;
    if (source_) g_source_remove(source_);
    holding_ = !from_window;
    source_ = from_window ? g_idle_add_full(G_PRIORITY_DEFAULT, on_due, this, nullptr)
                          : g_timeout_add_full(G_PRIORITY_DEFAULT, kHoldMs, on_due, this, nullptr);
}

std::vector<PendingEvent> EventQueue::take() {
    std::vector<PendingEvent> batch;
    std::lock_guard lock(mutex_);
    batch.swap(events_);
    // Nothing is left for the delivery: the main loop need not wake for it.
    if (source_) g_source_remove(source_);
    source_ = 0;
    return batch;
}

void EventQueue::flush() {
    auto batch = take();
    // Delivery happens after take() has released the lock, so the callback may push again.
    if (!batch.empty()) deliver_(std::move(batch));
}

int EventQueue::on_due(void* self) {
    auto* queue = static_cast<EventQueue*>(self);
    {
        std::lock_guard lock(queue->mutex_);
        // Cleared first, so that take() does not remove the source now running and a new push can
        // arm another.
        queue->source_ = 0;
    }
    queue->flush();
    return G_SOURCE_REMOVE;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Sizing once lets the loop write through a plain pointer.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
        // which is "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "=": a lone FF becomes
    // "/w==".
    if (std::size_t rest = bytes.size() - i) {
        const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

std::string json_quote(std::string_view text) { return json::serialize(json::string(text)); }

// Accepts compact JSON only: whitespace, signs, fractions and nested values yield nullopt, and the
// caller treats the text as an ordinary value.
std::optional<std::vector<std::uint8_t>> parse_byte_list(std::string_view json) {
    if (json.size() < 2 || json.front() != '[' || json.back() != ']') return std::nullopt;
    std::vector<std::uint8_t> out;
    // Every number needs at least a digit and a separator, so half the length is enough: "[1,2,3]"
    // has 7 characters and 3 values.
    out.reserve(json.size() / 2);
    std::size_t i = 1;
    const std::size_t end = json.size() - 1;
    if (i == end) return out;
    for (;;) {
        unsigned value = 0;
        std::size_t digits = 0;
        while (i < end && json[i] >= '0' && json[i] <= '9') {
            if (digits == 1 && json[i - 1] == '0') return std::nullopt;  // leading zero: not compact JSON
            value = value * 10 + static_cast<unsigned>(json[i] - '0');
            // Checked on each digit, so value cannot overflow however long the run of digits is.
            if (++digits > 3 || value > 255) return std::nullopt;
            ++i;
        }
        // Also catches a trailing comma: after "[1," the next round finds no digit.
        if (digits == 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
        if (i == end) return out;
        if (json[i] != ',') return std::nullopt;
        ++i;
    }
}

namespace {

// An estimate for reserve; escapes in a name may exceed it, and the string then simply grows.
std::size_t event_list_size(const std::vector<PendingEvent>& events) {
    std::size_t size = 2;
    for (const auto& e : events) size += e.event.size() + e.payload_json.size() + 8;
    return size;
}

// [[name,payload],...]
void append_event_list(std::string& out, const std::vector<PendingEvent>& events) {
    out += '[';
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ',';
        out += '[';
        out += json_quote(events[i].event);
        out += ',';
        // An event without payload still needs a second element to keep the pair valid JSON.
        out += events[i].payload_json.empty() ? std::string_view("null") : std::string_view(events[i].payload_json);
        out += ']';
    }
    out += ']';
}

}  // namespace

std::string build_event_script(const std::vector<PendingEvent>& events) {
    if (events.empty()) return {};
    std::string script;
    script.reserve(event_list_size(events) + 64);
    // The bridge module defines the delivery function; before it loads, events have no listener.
    script += "window.__quilloraDeliver&&window.__quilloraDeliver(";
    append_event_list(script, events);
    script += ");";
    return script;
}

// Reopens the envelope by dropping its last brace: {"ok":true,"value":1} becomes
// {"ok":true,"value":1,"events":[["x",null]]}. The object must already have a member, since a
// comma is written first.
std::string with_events(std::string envelope, const std::vector<PendingEvent>& events) {
    if (events.empty() || envelope.empty() || envelope.back() != '}') return envelope;
    envelope.reserve(envelope.size() + event_list_size(events) + 12);
    envelope.pop_back();
    envelope += R"(,"events":)";
    append_event_list(envelope, events);
    envelope += '}';
    return envelope;
}

}  // namespace quillora::shell
