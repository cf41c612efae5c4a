// The local side of one transfer: a file descriptor whose every failure is the system's text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace quillora {

class LocalFile {
public:
    LocalFile() = default;
    explicit LocalFile(int fd) : fd_(fd) {}
    ~LocalFile();
    LocalFile(LocalFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LocalFile& operator=(LocalFile&& other) noexcept;

    static Result<LocalFile> open_read(const std::filesystem::path& path);
    // For writing at its end, neither created nor truncated.
    static Result<LocalFile> open_append(const std::filesystem::path& path);
    // Created, or emptied when it exists.
    static Result<LocalFile> create(const std::filesystem::path& path);

    // Every byte, or the failure; a write that takes nothing is a failure too. `written`, when
    // given, counts the bytes that reached the file either way.
    Status write_all(std::span<const std::uint8_t> bytes, std::size_t* written = nullptr);
    // Up to bytes.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<std::uint8_t> bytes);
    Status seek(std::uint64_t offset);
    // Closes, answering what the system says about the data it still held.
    Status close();

private:
    int fd_ = -1;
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
