// Copies one open remote file into another open remote file, on two sessions or on one: READs run
// ahead on the source while WRITEs are in flight on the destination, and the bytes between the two
// stay within a fixed budget. WRITEs go out in file order on one session, whose server takes them
// in order, so the destination always holds a prefix of what was read.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora::sftp {

struct CopyPipeline {
    // Bytes asked of the source but not yet acknowledged by the destination: the copy's memory.
    std::size_t bytes_in_flight = 16u << 20;
    std::size_t most_reads = 64;
    std::size_t most_writes = 64;
    // The progress unit: `step` is told each time the acknowledged bytes pass a multiple of it.
    std::uint64_t unit = 131'072;
    // Requests outstanding and nothing heard from either server for this long: the copy ends
    // (Stop::Read or Stop::Write, whichever is waited for, with kRequestTimedOut), leaving what is
    // in flight. None: only the channels' end.
    std::optional<std::chrono::steady_clock::duration> silence_limit;
    // Asked a few times a second, answers or not: true ends the copy (Stop::Halted), what is in
    // flight left once the servers have been silent for a moment.
    std::function<bool()> stop;
};

// Told the acknowledged bytes (counted from the start offset, without a gap) at every unit passed;
// false stops the copy.
using CopyStep = std::function<bool(std::uint64_t acknowledged)>;

struct CopyEnd {
    enum class Stop { Done, Read, Write, Halted } stop = Stop::Done;
    std::uint64_t acknowledged = 0;  // bytes from the start offset, without a gap
    std::string error;               // the server's text for Read and Write
};

// Copies from `offset` to the source's end of file into the destination at the same offset. It
// returns only once no request of it is outstanding, unless stopped while the servers send
// nothing, so `acknowledged` is exactly what the destination holds of this copy.
awaitable<CopyEnd> copy_file_pipelined(SftpSession& from, std::string from_handle, SftpSession& to,
                                       std::string to_handle, std::uint64_t offset, CopyStep step,
                                       CopyPipeline options = {});

}  // namespace quillora::sftp
