// Reads a remote file through many READ requests in flight at once, handing the bytes on in order.
// The requests may be spread over several sessions of one connection, each with the file open:
// every SSH channel has its own flow-control window, so on a link with latency more channels
// carry more.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora::sftp {

struct ReadPipeline {
    std::uint32_t chunk = 0;                 // bytes per READ; 0 means the first session's read_chunk()
    std::size_t bytes_in_flight = 8u << 20;  // per session, the most requested but not yet answered;
                                             // times the sessions, not yet handed on
    // Requests outstanding and nothing heard for this long: the read fails with kRequestTimedOut,
    // leaving what is in flight. None: only the channel's end.
    std::optional<std::chrono::steady_clock::duration> silence_limit = std::chrono::seconds(60);
    // The file's size as last seen. Up to it the requests go out in full; past it one request at
    // a time looks for the end, until data there shows the file grew. A small file then costs
    // two READs rather than a whole window of them answered "end of file".
    std::optional<std::uint64_t> size_hint;
    // Asked a few times a second, replies or not: true ends the read with kReadStopped, what is in
    // flight left once the server has been silent for a moment.
    std::function<bool()> stop;
};

inline constexpr const char* kReadStopped = "SFTP read stopped";

// Takes the next bytes in file order; a failure stops the read with its text.
using ReadSink = std::function<Status(std::span<const std::uint8_t>)>;

// One session with the file open on it.
struct ReadStripe {
    SftpSession* session = nullptr;
    std::string handle;
};

// Reads the open `handle` from `offset` to the end of file, or to offset + `length` at most.
// Answers the number of bytes handed to `sink`. It returns only once no request of it is
// outstanding, unless stopped or failed while the server sends nothing.
awaitable<Result<std::uint64_t>> read_file_pipelined(SftpSession& session, std::string handle, std::uint64_t offset,
                                                     std::optional<std::uint64_t> length, ReadSink sink,
                                                     ReadPipeline options = {});

// The same over several sessions: each new request goes to the session with the fewest bytes
// outstanding, and the sink still sees the bytes in file order.
awaitable<Result<std::uint64_t>> read_file_striped(std::vector<ReadStripe> stripes, std::uint64_t offset,
                                                   std::optional<std::uint64_t> length, ReadSink sink,
                                                   ReadPipeline options = {});

}  // namespace quillora::sftp
