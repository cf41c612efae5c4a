// A file of our own in the private temporary folder: created exclusively (never an existing file
// or a link planted there), readable only by us, and removed when the object goes.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora::platform {

class TempFile {
public:
    // temp_dir() / (prefix + a new UUID), open for reading and writing, mode 0600.
    static Result<TempFile> create(std::string_view prefix);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void remove();

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace quillora::platform
