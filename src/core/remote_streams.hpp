// The two ends of a file copied from one server to another through this machine, as RemoteFiles
// opens them. The relay (src/remote/relay.cpp) runs them through a local file; the streamed copy
// (src/remote/streamed_copy.cpp) straight from one into the other, where the engine streams
// straight. What every copy does the same way (the order of the steps, the progress, the texts
// that name the ends) stays there; an engine implements the steps for what only it knows.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/growing_file.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

// How a straight copy ended. `acknowledged`: the bytes from the start offset that the
// destination holds, without a gap.
struct StreamCopyEnd {
    enum class Stop { Done, Read, Write, Halted } stop = Stop::Done;
    std::uint64_t acknowledged = 0;
    std::string error;  // the server's text for Read and Write
};

struct StreamCopyPace {
    // The progress unit: `step` is told the acknowledged bytes each time they pass a multiple of it,
    // and false from it stops the copy.
    std::uint64_t unit = 0;
    std::function<bool(std::uint64_t acknowledged)> step;
    // Asked a few times a second, answers or not: true ends the copy (Stop::Halted).
    std::function<bool()> stop;
};

// The source end.
class StreamedRead {
public:
    virtual ~StreamedRead() = default;
    // The whole file into the local file at `local` (created or emptied, mode 0600). `grew` is
    // told 0 when an attempt starts the file over, then the bytes written so far after each piece.
    virtual awaitable<Status> to_local_file(std::filesystem::path local, std::function<void(std::uint64_t)> grew) = 0;

    // Where the engine streams straight: opens the file (a failure is the server's text), and lets
    // go of it again; release() is called on every way out after open().
    virtual awaitable<Status> open() = 0;
    virtual void release() = 0;
};

// The destination end.
class StreamedWrite {
public:
    virtual ~StreamedWrite() = default;
    // The whole local file at `local` into the remote file, created or emptied (with its folder
    // when the first open fails).
    virtual awaitable<Status> from_local_file(std::filesystem::path local) = 0;
    // The same while a download still writes the local file, once its first bytes are there:
    // ends once the download ended and every byte went up, or with the download's stop
    // (GrowingFile::Seen::upload_stop). `began` is raised once the remote file may hold part of it.
    virtual awaitable<Status> follow_local_file(std::filesystem::path local, GrowingFile& growing,
                                                std::atomic<bool>& began) = 0;
    // Removes the remote file, whatever comes of it.
    virtual awaitable<void> remove() = 0;

    // Where the engine streams straight. The folder made, whatever comes of it.
    virtual awaitable<void> make_folder(std::string folder) = 0;
    // What the remote file holds; none when it is not there or the server does not say.
    virtual awaitable<std::optional<std::uint64_t>> size() = 0;
    // Opens the file to be written from its start (created or emptied), or at `offset` its end.
    virtual awaitable<Status> open(std::uint64_t offset) = 0;
    // From `offset` of the opened `source` (an end of the same engine) to its end, at the same
    // offset. It returns only once nothing of it is in flight, unless the servers went silent.
    virtual awaitable<StreamCopyEnd> copy_from(StreamedRead& source, std::uint64_t offset, StreamCopyPace pace) = 0;
    // Closes the file awaiting the server's answer, which may report a failure of the data it
    // still held; or lets go of it without waiting. One of them on every way out after open().
    virtual awaitable<Status> close() = 0;
    virtual void release() = 0;
};

}  // namespace quillora
