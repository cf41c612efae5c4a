// Reads a remote file through many READ requests in flight at once, handing the bytes on in order.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora::sftp {

struct ReadPipeline {
    std::uint32_t chunk = 0;                     // bytes per READ; 0 means the session's read_chunk()
    std::size_t bytes_in_flight = 8u << 20;      // the most requested but not yet handed on
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
};

// Takes the next bytes in file order; a failure stops the read with its text.
using ReadSink = std::function<Status(std::span<const std::uint8_t>)>;

// Reads the open `handle` from `offset` to the end of file, or to offset + `length` at most.
// Answers the number of bytes handed to `sink`.
awaitable<Result<std::uint64_t>> read_file_pipelined(SftpSession& session, std::string handle, std::uint64_t offset,
                                                     std::optional<std::uint64_t> length, ReadSink sink,
                                                     ReadPipeline options = {});

}  // namespace quillora::sftp
