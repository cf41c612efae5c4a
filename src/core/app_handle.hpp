// What command bodies may ask of the host (the window, the headless runner or a test):
// emit events, write to byte channels, end the program.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quillora {

// What became of bytes offered to a channel: queued, refused for now because the page's queue is
// full (the offer's wake-up comes once there is room again), or the channel is gone.
enum class ChannelOffer { Sent, Full, Gone };

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Delivers {event, payload} to the page; payload is compact JSON text. Events keep their order.
    virtual void emit_json(std::string_view event, std::string payload_json) = 0;
    // Sends bytes through a channel the page passed as an argument; false when it is gone.
    virtual bool send_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) = 0;
    // Like send_channel, but never waits: while the page's queue is full it answers Full and calls
    // `on_room` once, from any thread, when the bytes may be offered again.
    virtual ChannelOffer offer_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes,
                                       std::function<void()> on_room) {
        (void)on_room;
        return send_channel(channel_id, bytes) ? ChannelOffer::Sent : ChannelOffer::Gone;
    }
    // Ends the program with this exit code once the current call has answered.
    virtual void request_exit(int code) = 0;

    template <class T>
    void emit(std::string_view event, const T& payload) {
        emit_json(event, to_json(payload));
    }
};

// A Channel argument: the page's reference to a byte sink.
struct ChannelRef {
    std::uint64_t id = 0;
};

}  // namespace quillora
