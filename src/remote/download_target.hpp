// The local side of a download: the file the bytes go to, and the sink that writes them there.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/transfer_progress.hpp"
#include "core/transfer_steps.hpp"
#include "local/transfer_file.hpp"

namespace quillora {

// The file a download writes: appended to at a resume `offset`; else over a file that is there,
// a hidden sibling renamed over it once whole, so until then the user's file stays as it was. A
// new file of an engine whose downloads resume is written in place and its partial kept; other
// engines write a new file through a sibling too. Failures carry the side's texts.
Result<LocalFile> open_download_target(const std::filesystem::path& native, const std::string& shown,
                                       std::uint64_t offset, const DownloadLocalSide& side, const TransferVoice& voice);

// The bytes on their way to the local file: kept until a whole buffer is there (none: each
// write goes straight through), written, then counted and the cancellation asked once per buffer.
class LocalFileSink final : public DownloadSink {
public:
    LocalFileSink(LocalFile& file, ProgressReporter& progress, const AppState& state, const std::string& transfer_id,
                  std::size_t buffer, const char* write_failed);

    Status write(std::span<const std::uint8_t> bytes) override;
    Status flush() override;
    bool cancelled() const override { return state_.is_transfer_cancelled(id_); }
    bool stopped_by_cancel() const override { return stopped_by_cancel_; }
    bool write_failed() const override { return write_failed_; }
    std::uint64_t bytes() const override { return progress_.bytes(); }

private:
    Status write_out(std::span<const std::uint8_t> bytes);
    bool cancel_due();

    LocalFile& file_;
    ProgressReporter& progress_;
    const AppState& state_;
    const std::string& id_;
    const char* write_failed_text_;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffer_size_;
    std::uint64_t next_poll_ = 0;
    bool stopped_by_cancel_ = false;
    bool write_failed_ = false;
};

// The buffer of a download of `total` bytes (0: unknown) whose engine writes `largest` at once.
std::size_t download_buffer_size(std::uint64_t total, std::size_t largest);

}  // namespace quillora
