#include "ftp/transfer_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/run_here.hpp"
#include "core/text.hpp"
#include "core/transfer_progress.hpp"
#include "ftp/local_file.hpp"
#include "ftp/remote_ops.hpp"
#include "ftp/streams.hpp"
#include "ftp/transfer_type.hpp"
#include "local/fs_util.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::ftp";
constexpr std::size_t kChunk = 65'536;

FtpError cancelled_error() { return local_error(std::string(kTransferCancelled)); }

FtpStatus set_transfer_type(FtpConnection& connection, bool& binary_mode, FtpTransferType wanted) {
    const bool want_binary = wanted == FtpTransferType::Image;
    if (want_binary == binary_mode) return {};
    auto set = want_binary ? connection->set_type_image() : connection->set_type_ascii();
    if (!set) return ftp_fail(set.error().with_text(fmt::format("FTP failed to set transfer mode: {}", set.error().text)));
    binary_mode = want_binary;
    return {};
}

FtpTransferType download_type(FtpTransferMode mode, std::string_view file_name) {
    switch (mode) {
        case FtpTransferMode::Image: return FtpTransferType::Image;
        case FtpTransferMode::Ascii: return FtpTransferType::Ascii;
        case FtpTransferMode::Auto: break;
    }
    return is_text_file_name(file_name, true) ? FtpTransferType::Ascii : FtpTransferType::Image;
}

}  // namespace

// ---- ASCII line ends ----------------------------------------------------------------------

std::size_t AsciiDecoder::decode(std::string_view in, char* out) {
    std::size_t n = 0;
    if (pending_cr_ && !in.empty()) {
        pending_cr_ = false;
        if (in.front() != '\n') out[n++] = '\r';  // the held CR was data
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '\r') {
            if (i + 1 == in.size()) {
                pending_cr_ = true;
                break;
            }
            if (in[i + 1] == '\n') continue;  // CRLF: the LF alone stays
        }
        out[n++] = c;
    }
    return n;
}

std::size_t ascii_encode(std::string_view in, char* out) {
    std::size_t n = 0;
    for (char c : in) {
        if (c == '\n') out[n++] = '\r';
        out[n++] = c;
    }
    return n;
}

// ---- remote folders -----------------------------------------------------------------------

void ftp_make_parent_dirs(FtpConnection& connection, std::string_view remote_path) {
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::string_view path = remote_path;
    while (path.size() > 1 && is_separator(path.back())) path.remove_suffix(1);
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1])) --cut;
    if (cut == 0) return;  // a bare name
    std::string parent(path.substr(0, cut));
    while (parent.size() > 1 && is_separator(parent.back())) parent.pop_back();
    std::replace(parent.begin(), parent.end(), '\\', '/');
    if (parent.empty() || parent == "." || parent == "/") return;

    const std::string folder = normalize_ftp_dir_path(parent);
    if (folder.empty()) return;
    (void)ftp_create_dir_blocking(connection, folder);  // every answer ignored
}

// ---- download -----------------------------------------------------------------------------

namespace {

constexpr TransferVoice kDownloadVoice{.log_target = kLogTarget,
                                       .routine = "[ftp_download]",
                                       .unknown_total = ProgressReporter::UnknownTotal::AsBytesSoFar};
// A download does not resume: a new file goes through a sibling too, and a failure leaves none.
constexpr DownloadLocalSide kDownloadLocalSide{.create_failed = "Failed to create local destination file: {1}",
                                               .write_failed = "Failed to write to local file: {}"};

// The FTP steps of the transfer skeleton, on the connection the caller holds. They answer at once
// (the client blocks), and remember each failure whole, so the caller still tells a lost connection.
class FtpDownloadSteps final : public DownloadSteps {
public:
    FtpDownloadSteps(FtpConnection& connection, bool& binary_mode, const FtpTransferJob& job)
        : connection_(connection), binary_mode_(binary_mode), job_(job), file_name_(transfer_file_name(job.remote_path)),
          expected_(job.file_size) {}
    ~FtpDownloadSteps() override { release(); }

    const TransferVoice& voice() const override { return kDownloadVoice; }
    const DownloadLocalSide& local_side() const override { return kDownloadLocalSide; }

    awaitable<Result<std::optional<std::uint64_t>>> remote_size() override {
        if (auto set = set_transfer_type(connection_, binary_mode_, FtpTransferType::Image); !set)
            co_return failed(std::move(set.error()));
        if (auto size = connection_->size(job_.remote_path)) expected_ = *size;
        co_return expected_;
    }

    awaitable<Status> open() override {
        type_ = download_type(job_.mode, file_name_);
        if (auto set = set_transfer_type(connection_, binary_mode_, type_); !set) co_return failed(std::move(set.error()));
        auto opened = connection_->open_data("RETR " + job_.remote_path);
        if (!opened) {
            const FtpError& e = opened.error();
            co_return failed(e.with_text(fmt::format("Failed to retrieve file: {}", e.text)));
        }
        stream_ = std::move(*opened);
        co_return Status{};
    }

    awaitable<TransferEnd> receive(std::uint64_t, std::uint64_t, DownloadSink& sink) override {
        std::vector<char> buffer(kChunk, 0);
        AsciiDecoder decoder;
        const bool ascii = type_ == FtpTransferType::Ascii;
        std::vector<char> decoded(ascii ? kChunk + 1 : 0);
        const std::function<bool()> cancelled = [&sink] { return sink.cancelled(); };
        auto written = [&sink, this](const char* bytes, std::size_t size) -> std::optional<TransferEnd> {
            auto done = sink.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes), size));
            if (done) return std::nullopt;
            if (sink.stopped_by_cancel()) return TransferEnd::cancelled();
            return TransferEnd::failed(failed_text(local_error(std::move(done.error()))));
        };
        for (;;) {
            if (cancelled()) co_return TransferEnd::cancelled();
            // Asked while a read waits too: a server gone silent does not hold up a cancel.
            auto n = stream_->read_some(buffer, cancelled);
            if (!n && cancelled()) continue;
            if (!n)
                co_return TransferEnd::failed(
                    failed_text(n.error().with_text(fmt::format("Failed to read from FTP stream: {}", n.error().text))));
            received_ += *n;
            if (*n == 0) {
                const char cr = '\r';
                if (ascii && decoder.pending_cr()) {
                    if (auto stop = written(&cr, 1)) co_return std::move(*stop);
                }
                co_return TransferEnd::done();
            }
            std::size_t keep = *n;
            const char* bytes = buffer.data();
            if (ascii) {
                keep = decoder.decode(std::string_view(buffer.data(), keep), decoded.data());
                bytes = decoded.data();
            }
            if (auto stop = written(bytes, keep)) co_return std::move(*stop);
        }
    }

    awaitable<Result<std::optional<std::int64_t>>> finish(std::uint64_t) override {
        auto finished = connection_->finish_data(std::move(stream_));
        if (!finished)
            co_return failed(finished.error().with_text(fmt::format("Failed to finalize FTP download: {}", finished.error().text)));
        // Line ends change the size of a text.
        if (type_ == FtpTransferType::Image) {
            if (auto whole = ftp_confirm_whole_file(connection_, job_.remote_path, expected_, received_); !whole)
                co_return failed(whole.error().with_text(fmt::format("Failed to finalize FTP download: {}", whole.error().text)));
        }
        co_return std::optional<std::int64_t>{};
    }

    void release() override {
        if (stream_) connection_->abandon_data(std::move(stream_));
    }

    // The skeleton's answer with the kind of the failure it came from.
    FtpStatus outcome(Status done) const {
        if (done) return {};
        if (error_ && error_->text == done.error()) return ftp_fail(*error_);
        return ftp_fail(local_error(std::move(done.error())));
    }

private:
    std::string failed_text(FtpError error) {
        error_ = std::move(error);
        return error_->text;
    }
    std::unexpected<std::string> failed(FtpError error) { return fail(failed_text(std::move(error))); }

    FtpConnection& connection_;
    bool& binary_mode_;
    const FtpTransferJob& job_;
    const std::string file_name_;
    std::optional<std::uint64_t> expected_;
    FtpTransferType type_ = FtpTransferType::Image;
    std::unique_ptr<FtpDataStream> stream_;
    std::uint64_t received_ = 0;  // as the data connection carried it
    std::optional<FtpError> error_;
};

}  // namespace

// The skeleton is a coroutine; it runs to its end here, on the blocking thread that holds the
// connection for the whole file, so the dispatcher's choice of connection and its retry stay as
// they are and the synchronous client needs no second form.
FtpStatus ftp_download_stream(FtpConnection& connection, bool& binary_mode, const FtpTransferJob& job,
                              const DownloadRun& run) {
    FtpDownloadSteps steps(connection, binary_mode, job);
    return steps.outcome(run_here(run(steps)));
}

// ---- upload -------------------------------------------------------------------------------

FtpStatus ftp_upload_stream(FtpConnection& connection, bool& binary_mode, const AppState& state, AppHandle& app,
                            const FtpTransferJob& job) {
    if (state.is_transfer_cancelled(job.transfer_id)) return ftp_fail(cancelled_error());
    const fs::path source_path = normalize_local_path(job.local_path);
    const std::string file_name = transfer_file_name(to_display_path(source_path));

    auto opened_source = local::open_for_reading(source_path);
    if (!opened_source)
        return ftp_fail(local_error(
            fmt::format("Failed to open local source file: {}", local::os_error_text(opened_source.error()))));
    LocalFd source(*opened_source);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0)
        return ftp_fail(local_error(fmt::format("Failed to open local source file: {}", local::os_error_text(errno))));
    // Sent as far as its size now; a file that changed by its end is no whole copy.
    const local::FileVersion version = local::file_version(info);
    const std::uint64_t total = version.size;

    ProgressReporter progress(
        app, {.transfer_id = job.transfer_id, .file_name = file_name, .direction = kDirectionUpload, .total = total});
    if (job.conflict_action.skip()) {
        if (auto set = set_transfer_type(connection, binary_mode, FtpTransferType::Image); !set) return set;
        if (connection->size(job.remote_path)) {
            progress.skipped(total);
            return {};
        }
    }
    if (state.is_transfer_cancelled(job.transfer_id)) return ftp_fail(cancelled_error());

    auto type = choose_upload_transfer_type(job.mode, file_name, source.get());
    if (!type) return ftp_fail(type.error());
    if (auto set = set_transfer_type(connection, binary_mode, *type); !set) return set;

    const std::string store = "STOR " + job.remote_path;
    auto opened = connection->open_data(store);
    if (!opened) {
        const FtpError first = opened.error();
        // Decided by what happened, not by words: a refusal that quotes a path holding "eof"
        // or "421" is still a refusal, and the folders get made.
        if (is_lost_connection(first)) return ftp_fail(first.with_text(fmt::format("FTP upload open error: {}", first.text)));
        ftp_make_parent_dirs(connection, job.remote_path);
        opened = connection->open_data(store);
        if (!opened) {
            const FtpError& second = opened.error();
            return ftp_fail(second.with_text(fmt::format("Failed to initiate FTP upload for '{}' (initial error: {}): {}",
                                                         job.remote_path, first.text, second.text)));
        }
    }
    std::unique_ptr<FtpDataStream> stream = std::move(*opened);
    auto abandon = [&](FtpError error) {
        connection->abandon_data(std::move(stream));
        return ftp_fail(std::move(error));
    };

    std::vector<char> buffer(kChunk, 0);
    const bool ascii = *type == FtpTransferType::Ascii;
    std::vector<char> encoded(ascii ? 2 * kChunk : 0);
    const std::function<bool()> cancelled = [&] { return state.is_transfer_cancelled(job.transfer_id); };
    std::uint64_t read_so_far = 0;
    progress.start();
    for (;;) {
        if (cancelled()) {
            log_info(kLogTarget, "[ftp_upload] Cancelled by user: transfer_id='{}'", job.transfer_id);
            progress.cancelled();
            return abandon(cancelled_error());
        }
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - read_so_far));
        const ssize_t n = wanted == 0 ? 0 : read_retrying(source.get(), buffer.data(), wanted);
        if (n < 0) return abandon(local_error(fmt::format("Failed to read from local file: {}", system_text(errno))));
        if (n == 0) {
            auto same = local::still_version(source.get(), version);
            if (same) break;
            return abandon(local_error(fmt::format("Failed to read from local file: {}", same.error())));
        }
        read_so_far += static_cast<std::uint64_t>(n);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        if (ascii) chunk = std::string_view(encoded.data(), ascii_encode(chunk, encoded.data()));
        // Asked while a write waits too: a server that stopped reading does not hold up a cancel.
        auto written = stream->write_all(chunk, cancelled);
        if (!written && cancelled()) continue;
        if (!written)
            return abandon(written.error().with_text(fmt::format("Failed to write to FTP stream: {}", written.error().text)));
        progress.advance(static_cast<std::uint64_t>(n));
    }
    auto finished = connection->finish_data(std::move(stream));
    if (!finished)
        return ftp_fail(finished.error().with_text(fmt::format("Failed to finalize FTP upload: {}", finished.error().text)));
    progress.complete_of_total();
    return {};
}

}  // namespace quillora
