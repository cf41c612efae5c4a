// The protocol's own part of one file transfer. The transfer skeleton (src/remote/file_transfer)
// does what every protocol does the same way: the cancel checks, the total, the progress events,
// the skip, the resume offset, the local file and the endings; an engine implements these steps
// for what only it knows: the server's answers and how the bytes move.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/transfer_progress.hpp"

namespace quillora {

// How the byte moving of a transfer ended.
struct TransferEnd {
    enum class Stop { Done, Cancelled, Failed };
    Stop stop = Stop::Done;
    std::string error;  // Failed: the transfer's answer

    static TransferEnd done() { return {}; }
    static TransferEnd cancelled() { return {Stop::Cancelled, {}}; }
    static TransferEnd failed(std::string error) { return {Stop::Failed, std::move(error)}; }
};

// How an engine's transfers speak: their log lines, their progress records and their local texts.
struct TransferVoice {
    const char* log_target;
    const char* routine;  // the bracketed prefix of its log lines
    // Logs the start, the skip, each failure and the end, beside the cancel line every transfer logs.
    bool logs_steps = false;
    // A failure after the first progress event sends a last one with its text.
    bool failure_event = false;
    std::string_view name_separators = "/";  // where the shown file name is cut from its path
    ProgressReporter::UnknownTotal unknown_total = ProgressReporter::UnknownTotal::AsZero;
};

// How an engine's downloads treat the local file. The texts are formats of (the local path as
// the job gave it, the system's text), the write's of the system's text alone.
struct DownloadLocalSide {
    // A "resume" continues a partial local file, and a new file keeps its partial for one; else a
    // "resume" overwrites.
    bool resumes = false;
    std::size_t buffer = 0;  // the most bytes held before a write; 0: each write goes straight through
    const char* create_failed;
    const char* write_failed;
    const char* resume_failed = nullptr;  // where downloads resume
};

// Where a download's bytes go: the local file, in order. Counts what reached the file.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    // Writes the bytes, or holds them until a whole buffer is there; fails with the local text,
    // or with the cancel's when the cancellation it asks after a write is set.
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
    // Writes what is held.
    virtual Status flush() = 0;
    // Whether the user cancelled the transfer, asked now.
    virtual bool cancelled() const = 0;
    // Why a write failed: the cancellation, or the local file.
    virtual bool stopped_by_cancel() const = 0;
    virtual bool write_failed() const = 0;
    // What reached the file, a resumed prefix included.
    virtual std::uint64_t bytes() const = 0;
};

class DownloadSteps {
public:
    virtual ~DownloadSteps() = default;
    virtual const TransferVoice& voice() const = 0;
    virtual const DownloadLocalSide& local_side() const = 0;
    // The remote file's size when the job does not give it; none when the server does not say.
    virtual awaitable<Result<std::optional<std::uint64_t>>> remote_size() = 0;
    // Opens the remote file; a failure's text is the transfer's answer.
    virtual awaitable<Status> open() = 0;
    // From `offset` into `sink` until the remote file ends, the user cancels or something fails;
    // `total` is the transfer's (0: unknown).
    virtual awaitable<TransferEnd> receive(std::uint64_t offset, std::uint64_t total, DownloadSink& sink) = 0;
    // Once every byte is in: whether the copy is whole, and the remote modification time (seconds
    // since 1970) when the local file should take it.
    virtual awaitable<Result<std::optional<std::int64_t>>> finish(std::uint64_t received) = 0;
    // Lets go of what the server holds open for the file; called on every way out after open().
    virtual void release() = 0;
};

// The skeleton, handed to an engine that reaches its server first (a channel, a pooled
// connection) and then runs it over its steps.
using DownloadRun = std::function<awaitable<Status>(DownloadSteps&)>;

}  // namespace quillora
