/*
 * Creates a uniquely named file and ties its descriptor and name to one object. The descriptor
 * marks ownership: a move leaves -1 behind, and remove() does nothing on -1, so the file is closed
 * and unlinked once.
 */
#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/uuid.hpp"
#include "platform/folders.hpp"

namespace quillora::platform {

Result<TempFile> TempFile::create(std::string_view prefix) {
    std::filesystem::path path = temp_dir() / (std::string(prefix) + new_uuid_v4());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    return TempFile(fd, std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this test a self-move would delete the file. Otherwise our old file goes first,
    // before its descriptor and path are overwritten.
    if (this != &other) {
        remove();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());  // a failure leaves a private 0600 file behind; nothing to report
    fd_ = -1;
}

}  // namespace quillora::platform
