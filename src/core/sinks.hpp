// How engines report to whoever drives them: each report is a record handed to a sink the caller
// supplies. Engines never know where a report goes; the command layer decides (src/commands/sinks).
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/app_handle.hpp"

namespace quillora {

// One kind of report, carrying its record.
template <class Record>
using Sink = std::function<void(const Record&)>;

// The lines a connect writes as it goes, SSH or FTP alike.
using ConnectLogSink = Sink<std::string>;

// What a shell session reports: its output and how it ended. Each call names the session.
struct TerminalSink {
    // Output while no channel is attached, as valid UTF-8.
    std::function<void(const std::string& session_id, const std::string& text)> text;
    // Output through the channel the page attached. Never waits: Full while the page's queue is
    // full, and `on_room` is called once it may be offered again.
    std::function<ChannelOffer(ChannelRef channel, std::span<const std::uint8_t> bytes, std::function<void()> on_room)>
        bytes;
    // The shell ended by itself.
    std::function<void(const std::string& session_id)> exited;
    // The connection under the session ended; the session can be connected again.
    std::function<void(const std::string& session_id)> connection_lost;
};

}  // namespace quillora
