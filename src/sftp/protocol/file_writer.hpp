// Writes a remote file through many WRITE requests in flight at once, from pieces taken in order.
// It returns only once every WRITE it sent has been answered, so the caller knows exactly what
// the server holds, unless the server went silent.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora::sftp {

struct WritePipeline {
    std::uint32_t chunk = 0;  // bytes per WRITE; 0 means the session's write_chunk()
    std::size_t most_requests = 64;
    std::size_t bytes_in_flight = 16u << 20;
    // WRITEs outstanding and nothing heard for this long: the write ends (Stop::Server with
    // kRequestTimedOut), leaving what is in flight. None: only the channel's end.
    std::optional<std::chrono::steady_clock::duration> silence_limit;
    // Runs once the source has ended, right after the last WRITE went out and before its answers
    // are awaited: what it sends reaches the server behind every WRITE, saving a round trip.
    std::function<void()> after_last_write;
    // Asked a few times a second, answers or not: true ends the write (Stop::Stopped), what is in
    // flight left once the server has been silent for a moment.
    std::function<bool()> stop;
};

// Fills the start of `room` (one WRITE's data) with the next bytes of the file, answering how many;
// 0 ends it. The bytes go straight into the WRITE packet.
using WriteSource = std::function<Result<std::size_t>(std::span<std::uint8_t> room)>;
// Told each time the acknowledged bytes, counted without a gap from the start offset, grow.
using WriteProgress = std::function<void(std::uint64_t newly_acknowledged)>;

struct WriteEnd {
    enum class Stop { Done, Source, Server, Stopped } stop = Stop::Done;
    std::uint64_t acknowledged = 0;  // bytes from the start offset, without a gap
    bool source_ended = false;       // the source had given its last piece
    std::size_t unanswered = 0;      // WRITEs left in flight: the server went silent
    std::string error;               // the source's or the server's text
};

awaitable<WriteEnd> write_file_pipelined(SftpSession& session, std::string handle, std::uint64_t offset,
                                         WriteSource source, WriteProgress progress = {}, WritePipeline options = {});

}  // namespace quillora::sftp
