/*
 * Carries the local end of a transfer through one owned descriptor. The static open functions
 * choose what the object holds besides it: open_unchanging records a version that bounds later
 * reads, and create_replacing records a sibling that awaits its rename. Writes to a sibling must
 * end in put_in_place; discard or destruction removes it instead. Two free functions read a path's
 * size and times and set its modification time.
 */
#include "local/transfer_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillora {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// The errno stays set for callers that tell a missing folder from other failures.
Result<LocalFile> not_opened(int error) {
    // The text is built before errno is set, since building it could change errno.
    auto failure = fail(local::os_error_text(error));
    errno = error == local::kSpecialFile ? EINVAL : error;
    return failure;
}

Result<LocalFile> opened(local::SysResult<int> fd) {
    if (fd) return LocalFile(*fd);
    return not_opened(fd.error());
}

}  // namespace

// A close error is lost here, so a writer that needs to know of it calls close() or put_in_place()
// first.
LocalFile::~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
    if (replacement_) local::discard_replacement(*replacement_);
}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        if (replacement_) local::discard_replacement(*replacement_);
        fd_ = std::exchange(other.fd_, -1);
        version_ = other.version_;
        position_ = other.position_;
        // A moved-from optional still holds a value; exchanging it for nullopt keeps the other
        // object's destructor from removing the sibling.
        replacement_ = std::exchange(other.replacement_, std::nullopt);
    }
    return *this;
}

Result<LocalFile> LocalFile::open_read(const std::filesystem::path& path) {
    auto file = opened(local::open_for_reading(path));
    // A folder opens too, and fails only at its first read, after the remote file was emptied.
    struct stat st {};
    if (file && ::fstat(file->fd_, &st) == 0 && S_ISDIR(st.st_mode)) return fail(system_text(EISDIR));
    return file;
}

Result<LocalFile> LocalFile::open_unchanging(const std::filesystem::path& path) {
    auto file = open_read(path);
    struct stat st {};
    if (file && ::fstat(file->fd_, &st) != 0) return fail(system_text(errno));
    // The version comes from the open descriptor, so it describes this file even if the path is
    // given to another one meanwhile.
    if (file) file->version_ = local::file_version(st);
    return file;
}

Result<LocalFile> LocalFile::open_append(const std::filesystem::path& path) {
    return opened(local::open_for_writing(path, O_APPEND));
}

Result<LocalFile> LocalFile::create(const std::filesystem::path& path) {
    return opened(local::open_for_writing(path, O_CREAT | O_TRUNC));
}

Result<LocalFile> LocalFile::create_replacing(const std::filesystem::path& path) {
    auto created = local::create_replacement(path);
    if (!created) return not_opened(created.error());
    LocalFile file(created->first);
    file.replacement_ = std::move(created->second);
    return file;
}

// The mode is set while the descriptor is open, and the rename waits for a successful close,
// because close can report a late write error. Without a replacement this succeeds and leaves the
// descriptor open.
Status LocalFile::put_in_place() {
    if (!replacement_) return {};
    local::take_replaced_mode(fd_, *replacement_);
    auto closed = close();
    if (closed) {
        if (auto renamed = local::put_replacement_in_place(*replacement_); !renamed)
            closed = fail(system_text(renamed.error()));
    }
    if (!closed) local::discard_replacement(*replacement_);
    replacement_.reset();
    return closed;
}

void LocalFile::discard() {
    (void)close();
    if (replacement_) local::discard_replacement(*replacement_);
    replacement_.reset();
}

// One write may take part of the bytes: if 6 of 10 are taken, the next call offers the last 4. An
// empty span succeeds without a write.
Status LocalFile::write_all(std::span<const std::uint8_t> bytes, std::size_t* written) {
    std::size_t done = 0;
    if (!written) written = &done;
    *written = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_text(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        *written += static_cast<std::size_t>(n);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> LocalFile::read(std::span<std::uint8_t> bytes) {
    if (version_) {
        // With size 100 and position 90, a 64-byte buffer is cut to 10. The min keeps the unsigned
        // subtraction from wrapping when a seek went past the size.
        const std::uint64_t left = version_->size - std::min(position_, version_->size);
        bytes = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left)));
    }
    for (;;) {
        const ssize_t n = bytes.empty() ? 0 : ::read(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(system_text(errno));
        position_ += static_cast<std::uint64_t>(n);
        // Zero means the recorded size was reached or the file became shorter; both lead to the
        // version check.
        if (n == 0 && version_) {
            if (auto same = local::still_version(fd_, *version_); !same) return fail(same.error());
        }
        return static_cast<std::size_t>(n);
    }
}

// pread takes its own offset and position_ is not touched, so calls do not disturb read(). With a
// recorded size of 100, offset 150 leaves nothing and answers 0.
Result<std::size_t> LocalFile::read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    if (version_) {
        const std::uint64_t left = version_->size - std::min(offset, version_->size);
        bytes = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left)));
    }
    for (;;) {
        const ssize_t n = bytes.empty() ? 0 : ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(system_text(errno));
        return static_cast<std::size_t>(n);
    }
}

std::optional<std::uint64_t> LocalFile::opened_size() const {
    if (!version_) return std::nullopt;
    return version_->size;
}

// Files without a recorded version count as unchanged.
Status LocalFile::unchanged() const {
    if (!version_) return {};
    return local::still_version(fd_, *version_);
}

Status LocalFile::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(system_text(errno));
    // read() works out the remaining bytes from position_, so it must follow the descriptor's
    // offset, and changes only once lseek succeeds.
    position_ = offset;
    return {};
}

// Call this before close(): without an open descriptor there is nothing to compare and the path
// stays.
void LocalFile::remove_if_still_at(const std::filesystem::path& path) const {
    struct stat open_file {};
    auto there = local::stat_own(path);
    if (fd_ >= 0 && ::fstat(fd_, &open_file) == 0 && there && local::same_file(open_file, *there))
        (void)::unlink(path.c_str());
}

Status LocalFile::close() {
    // The descriptor is given up before closing, so a failed close is not repeated on a number
    // that may be in use again. A second call succeeds and does nothing.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(system_text(errno));
    return {};
}

Result<LocalStat> local_stat(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(system_text(errno));
    return LocalStat{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_atim.tv_sec};
}

Status set_local_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    // Access time comes first and is omitted; modification time is second. The zero flags below
    // follow links, so a link's target gets the time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(system_text(errno));
    return {};
}

}  // namespace quillora
