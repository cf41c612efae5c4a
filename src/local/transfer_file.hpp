// The local side of one transfer: a file descriptor whose every failure is the system's text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "core/transfer_steps.hpp"
#include "local/fs_util.hpp"
#include "local/replacement.hpp"

namespace quillora {

class LocalFile final : public UploadSource {
public:
    LocalFile() = default;
    explicit LocalFile(int fd) : fd_(fd) {}
    ~LocalFile() override;
    LocalFile(LocalFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          version_(other.version_),
          position_(other.position_),
          replacement_(std::exchange(other.replacement_, std::nullopt)) {}
    LocalFile& operator=(LocalFile&& other) noexcept;

    // Only regular files open: a FIFO or a device would block or never end.
    static Result<LocalFile> open_read(const std::filesystem::path& path);
    // For sending whole: reads end at the size the file had when it opened, and that end is a
    // failure when the file changed since (size or modification time).
    static Result<LocalFile> open_unchanging(const std::filesystem::path& path);
    // For writing at its end, neither created nor truncated.
    static Result<LocalFile> open_append(const std::filesystem::path& path);
    // Created, or emptied when it exists.
    static Result<LocalFile> create(const std::filesystem::path& path);
    // For replacing the file at `path` whole: the bytes go to a hidden sibling, which
    // put_in_place() renames over it and which goes with the object otherwise.
    static Result<LocalFile> create_replacing(const std::filesystem::path& path);

    // Every byte, or the failure; a write that takes nothing is a failure too. `written`, when
    // given, counts the bytes that reached the file either way.
    Status write_all(std::span<const std::uint8_t> bytes, std::size_t* written = nullptr);
    // Up to bytes.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<std::uint8_t> bytes) override;
    // The same at `offset`, leaving the position alone: several readers may share the file. Not
    // past the size the file had when it opened (open_unchanging); no change check at its end.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const override;
    // For open_unchanging: the size it had when it opened, and whether it still is as it was then.
    std::optional<std::uint64_t> opened_size() const override;
    Status unchanged() const override;
    Status seek(std::uint64_t offset) override;
    int descriptor() const override { return fd_; }
    // Closes, answering what the system says about the data it still held.
    Status close();
    // Removes `path` when it still names this open file; a file the user put there since stays.
    void remove_if_still_at(const std::filesystem::path& path) const;
    // For create_replacing: closes the sibling with the replaced file's mode and renames it over
    // that file, or removes it and answers why not.
    Status put_in_place();
    // Closes; a sibling is removed and the file it was to replace stays as it was.
    void discard();
    bool replacing() const { return replacement_.has_value(); }

private:
    int fd_ = -1;
    std::optional<local::FileVersion> version_;  // set by open_unchanging
    std::uint64_t position_ = 0;
    std::optional<local::Replacement> replacement_;  // set by create_replacing until put in place
};

// The size and modification time of a path, links followed; the system's text when it is not there.
struct LocalStat {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t atime = 0;
};
Result<LocalStat> local_stat(const std::filesystem::path& path);

// Sets the modification time (whole seconds since 1970) and leaves the access time alone.
Status set_local_mtime(const std::filesystem::path& path, std::int64_t seconds);

}  // namespace quillora
