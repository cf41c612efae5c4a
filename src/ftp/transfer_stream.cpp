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
#include "core/text.hpp"
#include "core/transfer_progress.hpp"
#include "ftp/local_file.hpp"
#include "ftp/remote_ops.hpp"
#include "ftp/streams.hpp"
#include "ftp/transfer_type.hpp"
#include "local/fs_util.hpp"
#include "local/replacement.hpp"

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

FtpStatus ftp_download_stream(FtpConnection& connection, bool& binary_mode, const AppState& state, AppHandle& app,
                              const FtpTransferJob& job) {
    if (state.is_transfer_cancelled(job.transfer_id)) return ftp_fail(cancelled_error());
    const fs::path target = normalize_local_path(job.local_path);
    const std::string file_name = transfer_file_name(job.remote_path);

    std::optional<std::uint64_t> expected = job.file_size;
    if (!expected) {
        if (auto set = set_transfer_type(connection, binary_mode, FtpTransferType::Image); !set) return set;
        if (auto size = connection->size(job.remote_path)) expected = *size;
    }
    const std::uint64_t total = expected.value_or(0);

    ProgressReporter progress(app, {.transfer_id = job.transfer_id,
                                    .file_name = file_name,
                                    .direction = kDirectionDownload,
                                    .total = total,
                                    .unknown_total = ProgressReporter::UnknownTotal::AsBytesSoFar});
    if (job.conflict_action.skip()) {
        struct stat existing {};
        if (::stat(target.c_str(), &existing) == 0) {
            progress.skipped(total);
            return {};
        }
    }
    if (state.is_transfer_cancelled(job.transfer_id)) return ftp_fail(cancelled_error());

    const FtpTransferType type = download_type(job.mode, file_name);
    if (auto set = set_transfer_type(connection, binary_mode, type); !set) return set;

    auto opened = connection->open_data("RETR " + job.remote_path);
    if (!opened) {
        const FtpError& e = opened.error();
        return ftp_fail(e.with_text(fmt::format("Failed to retrieve file: {}", e.text)));
    }
    std::unique_ptr<FtpDataStream> stream = std::move(*opened);

    auto created = local::create_replacement(target);
    if (!created) {
        connection->abandon_data(std::move(stream));
        return ftp_fail(
            local_error(fmt::format("Failed to create local destination file: {}", local::os_error_text(created.error()))));
    }
    LocalFd file(created->first);
    const local::Replacement replacement = std::move(created->second);
    // Whatever ends the download before the rename takes the sibling with it.
    auto discard = [&](FtpError error) {
        file.close();
        local::discard_replacement(replacement);
        if (stream) connection->abandon_data(std::move(stream));
        return ftp_fail(std::move(error));
    };

    std::uint64_t received = 0;  // as the data connection carried it
    std::vector<char> buffer(kChunk, 0);
    AsciiDecoder decoder;
    const bool ascii = type == FtpTransferType::Ascii;
    std::vector<char> decoded(ascii ? kChunk + 1 : 0);
    const std::function<bool()> cancelled = [&] { return state.is_transfer_cancelled(job.transfer_id); };
    progress.start();
    for (;;) {
        if (cancelled()) {
            log_info(kLogTarget, "[ftp_download] Cancelled by user: transfer_id='{}'", job.transfer_id);
            progress.cancelled();
            return discard(cancelled_error());
        }
        // Asked while a read waits too: a server gone silent does not hold up a cancel.
        auto n = stream->read_some(buffer, cancelled);
        if (!n && cancelled()) continue;
        if (!n) return discard(n.error().with_text(fmt::format("Failed to read from FTP stream: {}", n.error().text)));
        received += *n;
        std::size_t keep = *n;
        if (keep == 0) {
            if (ascii && decoder.pending_cr()) {
                const char cr = '\r';
                if (int error = write_fully(file.get(), &cr, 1))
                    return discard(local_error(fmt::format("Failed to write to local file: {}", system_text(error))));
                progress.advance(1);
            }
            local::take_replaced_mode(file.get(), replacement);
            if (int error = file.close())
                return discard(local_error(fmt::format("Failed to write to local file: {}", system_text(error))));
            auto finished = connection->finish_data(std::move(stream));
            if (!finished)
                return discard(finished.error().with_text(
                    fmt::format("Failed to finalize FTP download: {}", finished.error().text)));
            // Line ends change the size of a text.
            if (auto whole = type == FtpTransferType::Image
                                 ? ftp_confirm_whole_file(connection, job.remote_path, expected, received)
                                 : FtpStatus{};
                !whole)
                return discard(whole.error().with_text(fmt::format("Failed to finalize FTP download: {}", whole.error().text)));
            if (auto renamed = local::put_replacement_in_place(replacement); !renamed)
                return discard(
                    local_error(fmt::format("Failed to write to local file: {}", system_text(renamed.error()))));
            progress.complete();
            return {};
        }
        const char* bytes = buffer.data();
        if (ascii) {
            keep = decoder.decode(std::string_view(buffer.data(), keep), decoded.data());
            bytes = decoded.data();
        }
        if (int error = write_fully(file.get(), bytes, keep))
            return discard(local_error(fmt::format("Failed to write to local file: {}", system_text(error))));
        progress.advance(keep);
    }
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
