#include "ftp/transfer_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "core/paths.hpp"
#include "core/run_here.hpp"
#include "core/transfer_progress.hpp"
#include "ftp/file_replace.hpp"
#include "ftp/remote_ops.hpp"
#include "ftp/streams.hpp"
#include "ftp/transfer_type.hpp"

namespace quillora {

namespace {

constexpr const char* kLogTarget = "app_lib::ftp";
constexpr std::size_t kChunk = 65'536;

FtpStatus set_transfer_type(FtpConnection& connection, FtpTransferType wanted) {
    auto set = connection->use_type(wanted);
    if (!set)
        return ftp_fail(set.error().with_text(fmt::format("FTP failed to set transfer mode: {}", set.error().text)));
    return {};
}

// Room for a file's reads or writes: a small file needs no large buffer, whose allocation and
// zeroing would cost more than its bytes.
std::size_t chunk_for(std::optional<std::uint64_t> size) {
    if (!size) return kChunk;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*size, 4096, kChunk));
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

namespace {

// The failures of FTP steps, remembered whole, so the caller still tells a lost connection from
// the skeleton's answer.
class FtpFailures {
public:
    // The skeleton's answer with the kind of the failure it came from.
    FtpStatus outcome(Status done) const {
        if (done) return {};
        if (error_ && error_->text == done.error()) return ftp_fail(*error_);
        return ftp_fail(local_error(std::move(done.error())));
    }

protected:
    std::string failed_text(FtpError error) {
        error_ = std::move(error);
        return error_->text;
    }
    std::unexpected<std::string> failed(FtpError error) { return fail(failed_text(std::move(error))); }

private:
    std::optional<FtpError> error_;
};

}  // namespace

// ---- download -----------------------------------------------------------------------------

namespace {

constexpr TransferVoice kDownloadVoice{.log_target = kLogTarget,
                                       .routine = "[ftp_download]",
                                       .unknown_total = ProgressReporter::UnknownTotal::AsBytesSoFar};
// A download does not resume: a new file goes through a sibling too, and a failure leaves none.
constexpr DownloadLocalSide kDownloadLocalSide{.create_failed = "Failed to create local destination file: {1}",
                                               .write_failed = "Failed to write to local file: {}"};

// The FTP steps of the transfer skeleton, on the connection the caller holds. They answer at once
// (the client blocks).
class FtpDownloadSteps final : public DownloadSteps, public FtpFailures {
public:
    FtpDownloadSteps(FtpConnection& connection, const FtpTransferJob& job)
        : connection_(connection),
          job_(job),
          file_name_(transfer_file_name(job.remote_path)),
          expected_(job.file_size) {}
    ~FtpDownloadSteps() override { release(); }

    const TransferVoice& voice() const override { return kDownloadVoice; }
    const DownloadLocalSide& local_side() const override { return kDownloadLocalSide; }

    awaitable<Result<std::optional<std::uint64_t>>> remote_size() override {
        if (auto set = set_transfer_type(connection_, FtpTransferType::Image); !set)
            co_return failed(std::move(set.error()));
        if (auto size = connection_->size(job_.remote_path)) expected_ = *size;
        co_return expected_;
    }

    awaitable<Status> open() override {
        type_ = download_type(job_.mode, file_name_);
        if (auto set = set_transfer_type(connection_, type_); !set) co_return failed(std::move(set.error()));
        auto opened = connection_->open_data("RETR " + job_.remote_path);
        if (!opened) {
            const FtpError& e = opened.error();
            co_return failed(e.with_text(fmt::format("Failed to retrieve file: {}", e.text)));
        }
        stream_ = std::move(*opened);
        co_return Status{};
    }

    awaitable<TransferEnd> receive(std::uint64_t, std::uint64_t, DownloadSink& sink) override {
        std::vector<char> buffer(chunk_for(expected_), 0);
        AsciiDecoder decoder;
        const bool ascii = type_ == FtpTransferType::Ascii;
        std::vector<char> decoded(ascii ? buffer.size() + 1 : 0);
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
                co_return TransferEnd::failed(failed_text(
                    n.error().with_text(fmt::format("Failed to read from FTP stream: {}", n.error().text))));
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
        // The next file of a batch usually follows on this connection.
        auto finished = connection_->finish_data_asking_next(std::move(stream_));
        if (!finished)
            co_return failed(
                finished.error().with_text(fmt::format("Failed to finalize FTP download: {}", finished.error().text)));
        // Line ends change the size of a text.
        if (type_ == FtpTransferType::Image) {
            if (auto whole = ftp_confirm_whole_file(connection_, job_.remote_path, expected_, received_); !whole)
                co_return failed(
                    whole.error().with_text(fmt::format("Failed to finalize FTP download: {}", whole.error().text)));
        }
        co_return std::optional<std::int64_t>{};
    }

    void release() override {
        if (stream_) connection_->abandon_data(std::move(stream_));
    }

private:
    FtpConnection& connection_;
    const FtpTransferJob& job_;
    const std::string file_name_;
    std::optional<std::uint64_t> expected_;
    FtpTransferType type_ = FtpTransferType::Image;
    std::unique_ptr<FtpDataStream> stream_;
    std::uint64_t received_ = 0;  // as the data connection carried it
};

}  // namespace

// The skeleton is a coroutine; it runs to its end here, on the blocking thread that holds the
// connection for the whole file, so the dispatcher's choice of connection and its retry stay as
// they are and the synchronous client needs no second form.
FtpStatus ftp_download_stream(FtpConnection& connection, const FtpTransferJob& job, const DownloadRun& run) {
    FtpDownloadSteps steps(connection, job);
    return steps.outcome(run_here(run(steps)));
}

// ---- upload -------------------------------------------------------------------------------

namespace {

constexpr TransferVoice kUploadVoice{.log_target = kLogTarget, .routine = "[ftp_upload]", .complete_of_total = true};
// Sent as far as its size when it opened; a file that changed by its end is no whole copy.
constexpr UploadLocalSide kUploadLocalSide{.opens_first = true, .open_failed = "Failed to open local source file: {1}"};

class FtpUploadSteps final : public UploadSteps, public FtpFailures {
public:
    FtpUploadSteps(FtpConnection& connection, const AppState& state, const FtpTransferJob& job,
                   FtpUploadSibling& sibling)
        : connection_(connection), state_(state), job_(job), sibling_(sibling) {}
    ~FtpUploadSteps() override { abandon(); }

    const TransferVoice& voice() const override { return kUploadVoice; }
    const UploadLocalSide& local_side() const override { return kUploadLocalSide; }

    awaitable<Result<bool>> remote_exists() override {
        if (auto set = set_transfer_type(connection_, FtpTransferType::Image); !set)
            co_return failed(std::move(set.error()));
        co_return connection_->size(job_.remote_path).has_value();
    }

    // Uploads do not resume.
    awaitable<std::optional<std::uint64_t>> remote_size() override { co_return std::nullopt; }
    awaitable<std::uint64_t> resume_from(std::uint64_t, std::uint64_t) override { co_return 0; }

    // Over a file that is there the new one goes to a sibling that takes its place once whole
    // (ftp_replace_file), so a cancel or failure leaves the old file; a new file is written where
    // it goes and keeps what came.
    awaitable<TransferEnd> send(UploadSource& source, std::uint64_t, std::uint64_t,
                                ProgressReporter& progress) override {
        const std::string file_name = transfer_file_name(to_display_path(normalize_local_path(job_.local_path)));
        auto type = choose_upload_transfer_type(job_.mode, file_name, source.descriptor());
        if (!type) co_return TransferEnd::refused(failed_text(std::move(type.error())));
        // A "skip" already found nothing there.
        bool replacing = false;
        if (!job_.conflict_action.skip()) {
            // A store in the type SIZE is asked in takes the port asked for beside it; another
            // type's TYPE would come between.
            auto set = set_transfer_type(connection_, FtpTransferType::Image);
            auto there = set ? ftp_file_may_be_there(connection_, job_.remote_path, *type == FtpTransferType::Image)
                             : FtpResult<bool>(ftp_fail(set.error()));
            if (!there)
                co_return TransferEnd::refused(
                    failed_text(there.error().with_text(fmt::format("FTP upload open error: {}", there.error().text))));
            replacing = *there;
        }
        if (replacing) co_return replace(source, *type, progress);

        if (auto set = set_transfer_type(connection_, *type); !set)
            co_return TransferEnd::refused(failed_text(std::move(set.error())));
        const StoreOpener open = [this](std::string_view first, bool all) { return open_store(first, all); };
        auto poured = pour(source, *type, progress, false, open);
        if (cancelled_) co_return TransferEnd::cancelled();
        if (!poured && poured.error().step == FtpStreamStep::Open)
            co_return TransferEnd::refused(failed_text(std::move(poured.error().error)));
        if (!poured) co_return TransferEnd::failed(failed_text(std::move(poured.error().error)));
        co_return TransferEnd::done();
    }

private:
    // The texts of each step are worded where it fails.
    static constexpr FtpStreamTexts kWorded{"{1}", "{1}", "{1}"};

    TransferEnd replace(UploadSource& source, FtpTransferType type, ProgressReporter& progress) {
        auto store = [&](FtpConnection&, const std::string& path) -> FtpStreamStatus {
            auto at_start = source.seek(0);
            if (!at_start)
                return stream_failed(FtpStreamStep::Open,
                                     local_error(fmt::format("Failed to read from local file: {}", at_start.error())));
            if (auto set = set_transfer_type(connection_, type); !set)
                return stream_failed(FtpStreamStep::Open, set.error());
            const StoreOpener open = [&](std::string_view first, bool all) -> FtpResult<FtpClient::StoreOpening> {
                auto opened = connection_->open_store("STOR " + path, first, all);
                if (!opened)
                    return ftp_fail(
                        opened.error().with_text(fmt::format("FTP upload open error: {}", opened.error().text)));
                if (path == sibling_.names.part) sibling_.stored = true;
                return opened;
            };
            return pour(source, type, progress, true, open);
        };
        const FtpFileWrite write{job_.remote_path, {}, false, kWorded, sibling_.names, store};
        auto replaced = ftp_replace_file(connection_, write);
        if (cancelled_) return TransferEnd::cancelled();
        if (!replaced) return TransferEnd::failed(failed_text(std::move(replaced.error())));
        return TransferEnd::done();
    }

    static std::unexpected<FtpStreamFailure> stream_failed(FtpStreamStep step, FtpError error) {
        return std::unexpected<FtpStreamFailure>(FtpStreamFailure{step, std::move(error)});
    }

    // Opens the store with the file's first bytes at hand (open_store sends them with the command)
    // and answers the data stream for the rest, or the end of a file that went whole.
    using StoreOpener = std::function<FtpResult<FtpClient::StoreOpening>(std::string_view first, bool all)>;

    // The local file from where it stands through the store `open` opens, then the closing reply.
    // A cancel or failure drops the stream; `settle` reads the server's word on it too, so that the
    // control connection can go on (to remove what was stored).
    FtpStreamStatus pour(UploadSource& source, FtpTransferType type, ProgressReporter& progress, bool settle,
                         const StoreOpener& open) {
        cancelled_ = false;
        // One more byte than a small file holds, so that its first read finds its end; a large
        // file's pieces stay whole chunks, which a TLS stream sends as full records.
        const std::size_t room = chunk_for(source.opened_size());
        std::vector<char> buffer(room < kChunk ? room + 1 : room, 0);
        const bool ascii = type == FtpTransferType::Ascii;
        std::vector<char> encoded(ascii ? 2 * buffer.size() : 0);
        const std::function<bool()> cancelled = [this] { return state_.is_transfer_cancelled(job_.transfer_id); };
        auto stop = [&](FtpError error) {
            if (stream_ && settle)
                (void)connection_->finish_data(std::move(stream_));
            else
                abandon();
            return stream_failed(FtpStreamStep::Data, std::move(error));
        };
        // The next piece as it goes out, and whether the file ended right behind it.
        auto next_piece = [&](std::string_view& chunk, std::size_t& read, bool& at_end) -> Status {
            read = 0;
            at_end = false;
            while (read < buffer.size()) {
                auto n =
                    source.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data() + read), buffer.size() - read));
                if (!n) return fail(fmt::format("Failed to read from local file: {}", n.error()));
                if (*n == 0) {
                    at_end = true;
                    break;
                }
                read += *n;
            }
            chunk = std::string_view(buffer.data(), read);
            if (ascii) chunk = std::string_view(encoded.data(), ascii_encode(chunk, encoded.data()));
            return {};
        };
        std::string_view chunk;
        std::size_t read = 0;
        bool at_end = false;
        // The user's cancel ends the store as a failure does, remembered as the cancel it was.
        auto stop_cancelled = [&] {
            cancelled_ = true;
            return stop(local_error(std::string(kTransferCancelled)));
        };
        if (cancelled()) return stop_cancelled();
        if (auto first = next_piece(chunk, read, at_end); !first) return stop(local_error(first.error()));
        auto opened = open(chunk, at_end);
        if (!opened) return stream_failed(FtpStreamStep::Open, std::move(opened.error()));
        progress.start();
        if (!opened->stream) {
            if (!opened->ended)
                return stream_failed(FtpStreamStep::Finish,
                                     opened->ended.error().with_text(
                                         fmt::format("Failed to finalize FTP upload: {}", opened->ended.error().text)));
            progress.advance(read);
            return {};
        }
        stream_ = std::move(opened->stream);
        chunk.remove_prefix(opened->sent);
        for (;;) {
            // Asked while a write waits too: a server that stopped reading does not hold up a cancel.
            auto written = stream_->write_all(chunk, cancelled);
            if (!written && cancelled()) return stop_cancelled();
            if (!written)
                return stop(
                    written.error().with_text(fmt::format("Failed to write to FTP stream: {}", written.error().text)));
            progress.advance(read);
            if (at_end) break;
            if (cancelled()) return stop_cancelled();
            if (auto next = next_piece(chunk, read, at_end); !next) return stop(local_error(next.error()));
            if (read == 0) break;
        }
        auto finished = connection_->finish_data(std::move(stream_));
        if (!finished)
            return stream_failed(
                FtpStreamStep::Finish,
                finished.error().with_text(fmt::format("Failed to finalize FTP upload: {}", finished.error().text)));
        return {};
    }

    FtpResult<FtpClient::StoreOpening> open_store(std::string_view first, bool all) {
        const std::string store = "STOR " + job_.remote_path;
        auto opened = connection_->open_store(store, first, all);
        if (!opened) {
            const FtpError first_error = opened.error();
            // Decided by what happened, not by words: a refusal that quotes a path holding "eof"
            // or "421" is still a refusal, and the folders get made.
            if (is_lost_connection(first_error))
                return ftp_fail(first_error.with_text(fmt::format("FTP upload open error: {}", first_error.text)));
            ftp_make_parent_dirs(connection_, job_.remote_path);
            opened = connection_->open_store(store, first, all);
            if (!opened) {
                const FtpError& second = opened.error();
                return ftp_fail(
                    second.with_text(fmt::format("Failed to initiate FTP upload for '{}' (initial error: {}): {}",
                                                 job_.remote_path, first_error.text, second.text)));
            }
        }
        return opened;
    }

    void abandon() {
        if (stream_) connection_->abandon_data(std::move(stream_));
    }

    FtpConnection& connection_;
    const AppState& state_;
    const FtpTransferJob& job_;
    FtpUploadSibling& sibling_;
    std::unique_ptr<FtpDataStream> stream_;
    bool cancelled_ = false;  // the last store stopped for the user's cancel
};

}  // namespace

FtpStatus ftp_upload_stream(FtpConnection& connection, const AppState& state, const FtpTransferJob& job,
                            FtpUploadSibling& sibling, const UploadRun& run) {
    FtpUploadSteps steps(connection, state, job, sibling);
    return steps.outcome(run_here(run(steps)));
}

}  // namespace quillora
