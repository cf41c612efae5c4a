/*
 * Opens the local file a download writes and feeds it through a buffer that also paces the cancel
 * checks. The caller opens the target, builds the sink over it and pushes bytes through write(),
 * which hands full buffers to write_out(), where the bytes reach the file and are counted. After
 * the last write the caller must call flush(), or the buffered tail is lost.
 */
#include "remote/download_target.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/log.hpp"

namespace quillora {

namespace {

std::unexpected<std::string> local_failure(const char* text, const std::string& shown, const std::string& error) {
    return fail(fmt::format(fmt::runtime(text), shown, error));
}

Result<LocalFile> create_in_place(const std::filesystem::path& native, const TransferVoice& voice) {
    auto created = LocalFile::create(native);
    // errno is read straight after the failed create, so nothing may run in between. A folder that
    // can't be made is logged at most: the second create then gives the error that is reported.
    if (!created && errno == ENOENT && native.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(native.parent_path(), ec);
        if (ec && voice.logs_steps)
            log_warn(voice.log_target, "{} Warning creating parent dir '{}': {}", voice.routine,
                     native.parent_path().string(), ec.message());
        created = LocalFile::create(native);
    }
    return created;
}

}  // namespace

Result<LocalFile> open_download_target(const std::filesystem::path& native, const std::string& shown,
                                       std::uint64_t offset, const DownloadLocalSide& side,
                                       const TransferVoice& voice) {
    if (offset != 0) {
        auto appended = LocalFile::open_append(native);
        if (!appended) return local_failure(side.resume_failed, shown, appended.error());
        return appended;
    }
    // With an engine that resumes, a path that is missing or not a regular file, such as a device,
    // is opened in place; a rename would replace the device itself.
    const auto there = local::stat_follow(native);
    auto created = side.resumes && (!there || !S_ISREG(there->st_mode)) ? create_in_place(native, voice)
                                                                        : LocalFile::create_replacing(native);
    if (!created) return local_failure(side.create_failed, shown, created.error());
    return created;
}

// With a largest of 65536, a total of 10000 gives 10000, 500 gives 4096, and 0 or 70000 gives
// 65536. A largest of 0 gives 0, which turns buffering off.
std::size_t download_buffer_size(std::uint64_t total, std::size_t largest) {
    if (total == 0 || total >= largest) return largest;
    return static_cast<std::size_t>(std::max<std::uint64_t>(total, 4096));
}

LocalFileSink::LocalFileSink(LocalFile& file, ProgressReporter& progress, const AppState& state,
                             const std::string& transfer_id, std::size_t buffer, const char* write_failed)
    : file_(file),
      progress_(progress),
      state_(state),
      id_(transfer_id),
      write_failed_text_(write_failed),
      buffer_size_(buffer) {
    buffer_.reserve(buffer);
}

Status LocalFileSink::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // The buffer must be empty, or these bytes would overtake those held. A buffer size of 0
        // makes the limit 0, so every piece goes this way.
        if (buffer_.empty() && bytes.size() >= buffer_size_ / 2) {
            // A large piece goes to the file as it came, sparing a copy through the buffer.
            if (auto written = write_out(bytes); !written) return written;
            bytes = {};
        } else {
            // With a size of 100 and 90 held, a piece of 30 gives 10 to fill the buffer, which is
            // flushed, and the other 20 wait in it.
            const auto room = buffer_size_ - buffer_.size();
            const auto part = bytes.first(std::min(room, bytes.size()));
            buffer_.insert(buffer_.end(), part.begin(), part.end());
            bytes = bytes.subspan(part.size());
            if (buffer_.size() < buffer_size_) break;
            if (auto written = flush(); !written) return written;
        }
        if (cancel_due()) {
            stopped_by_cancel_ = true;
            return fail(std::string(kTransferCancelled));
        }
    }
    return {};
}

// The state is asked once per buffer's worth of bytes, or after every write without a buffer.
bool LocalFileSink::cancel_due() {
    const std::uint64_t moved = progress_.bytes();
    if (moved < next_poll_) return false;
    // At least 1, as the next line divides by it. With 150 moved and a unit of 100, the next check
    // falls due at 200.
    const std::uint64_t unit = std::max<std::size_t>(buffer_size_, 1);
    next_poll_ = moved - moved % unit + unit;
    return cancelled();
}

Status LocalFileSink::flush() {
    if (buffer_.empty()) return {};
    if (auto written = write_out(buffer_); !written) return written;
    buffer_.clear();
    return {};
}

// The count grows by what reached the file, also when the write failed partway.
Status LocalFileSink::write_out(std::span<const std::uint8_t> bytes) {
    std::size_t reached = 0;
    auto written = file_.write_all(bytes, &reached);
    progress_.advance(reached);
    if (!written) {
        write_failed_ = true;
        return fail(fmt::format(fmt::runtime(write_failed_text_), written.error()));
    }
    return {};
}

}  // namespace quillora
