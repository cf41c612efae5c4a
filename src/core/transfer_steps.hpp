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
    // Refused: the server would not take the file; no byte moved and no progress event went out.
    enum class Stop { Done, Cancelled, Failed, Refused };
    Stop stop = Stop::Done;
    std::string error;  // Failed, Refused: the transfer's answer

    static TransferEnd done() { return {}; }
    static TransferEnd cancelled() { return {Stop::Cancelled, {}}; }
    static TransferEnd failed(std::string error) { return {Stop::Failed, std::move(error)}; }
    static TransferEnd refused(std::string error) { return {Stop::Refused, std::move(error)}; }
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
    bool complete_of_total = false;  // the last event of a whole transfer counts the known total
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

// The local file an upload sends: reads end at the size it had when it opened, and that end is a
// failure when it changed since. Failures are the system's text.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> bytes) = 0;
    // At `offset`, leaving the position alone; no change check at the end.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const = 0;
    virtual std::optional<std::uint64_t> opened_size() const = 0;
    virtual Status unchanged() const = 0;
    virtual Status seek(std::uint64_t offset) = 0;
    // For a look at the file's first bytes; whoever reads through it puts the position back.
    virtual int descriptor() const = 0;
};

// How an engine's uploads treat the local file. The texts are formats of (the local path as the
// job gave it, the system's text).
struct UploadLocalSide {
    // The file opens before the skip check and its size there is the total; else the total is the
    // job's size or the file's, and the file opens once the transfer is sure to go ahead.
    bool opens_first = false;
    // A "resume" continues at what the server holds; else it uploads the file whole.
    bool resumes = false;
    const char* open_failed;
    const char* size_failed = nullptr;  // where the file does not open first
};

class UploadSteps {
public:
    virtual ~UploadSteps() = default;
    virtual const TransferVoice& voice() const = 0;
    virtual const UploadLocalSide& local_side() const = 0;
    // Whether the remote file is there, asked for a "skip".
    virtual awaitable<Result<bool>> remote_exists() = 0;
    // What the server holds of the file, asked for a "resume"; none when it does not say.
    virtual awaitable<std::optional<std::uint64_t>> remote_size() = 0;
    // Where a resume of a `total` bytes file starts sending, below `remote_size` when the engine
    // cannot trust all of it.
    virtual awaitable<std::uint64_t> resume_from(std::uint64_t remote_size, std::uint64_t total) = 0;
    // From `offset` of `source` until its end, the user cancels or something fails, counting what
    // the server took into `progress` after starting it.
    virtual awaitable<TransferEnd> send(UploadSource& source, std::uint64_t offset, std::uint64_t total,
                                        ProgressReporter& progress) = 0;
};

using UploadRun = std::function<awaitable<Status>(UploadSteps&)>;

}  // namespace quillora
