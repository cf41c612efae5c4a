/*
 * Reads whole files as UTF-8 text or as size-limited bytes, and saves text so that a failed save
 * normally leaves the old file intact. A save writes a temporary file next to the target, flushes
 * it and renames it over the target. Where a rename would break something, as with several hard
 * links, or where the folder refuses new entries, the target is truncated and written directly.
 * Links are resolved before the temporary name is chosen, so the rename replaces the real file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <random>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string read_failed(std::string_view why) { return fmt::format("Failed to read local file: {}", why); }
std::string write_failed(int error) { return fmt::format("Failed to write local file: {}", os_error_text(error)); }

// A write may take only part of the bytes: after 4,096 of 10,000 the view is moved on and the
// remaining 5,904 are offered again. An interrupted call is repeated with the same bytes.
SysResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Truncate and write: used where a replacement file cannot take the file's place.
Status write_in_place(const fs::path& target, std::string_view content) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(write_failed(errno));
    auto written = write_all(fd, content);
    // The descriptor is closed even after a failed write, and the write's error is the one
    // reported. A close error counts too, because some file systems report a failed write only
    // then.
    int close_error = ::close(fd) == 0 ? 0 : errno;
    if (!written) return fail(write_failed(written.error()));
    if (close_error) return fail(write_failed(close_error));
    return {};
}

// It must be in the target's own folder, because a rename cannot cross file systems. The counter
// separates saves within this process and the random part separates processes: "a.txt" may become
// ".a.txt.save-0-3fa9c1".
fs::path temporary_sibling(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 random{std::random_device{}()};
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    return folder / fmt::format(".{}.save-{:x}-{:x}", target.filename().native(), counter++, random() & 0xFFFFFF);
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
    auto file = resolve_local_path(path);
    if (!file) return fail(read_failed(file.error()));
    auto opened = open_for_reading(*file);
    if (!opened) return fail(read_failed(os_error_text(opened.error())));
    const int fd = *opened;
    std::string text;
    struct stat st {};
    // The size is only a hint that saves reallocations; the loop reads until read answers 0, so a
    // file that grows or reports size 0 is still read to its end.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(read_failed(os_error_text(error)));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a character may be split between two reads.
    if (!is_valid_utf8(text)) return fail(read_failed(kInvalidUtf8));
    return text;
}

Result<std::vector<std::uint8_t>> read_binary_file(const std::string& path) {
    auto file = resolve_local_path(path);
    if (!file) return fail(fmt::format("Failed to open local file: {}", file.error()));
    auto opened = open_for_reading(*file);
    if (!opened) return fail(fmt::format("Failed to open local file: {}", os_error_text(opened.error())));
    const int fd = *opened;
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), kBinaryReadLimit + 1));
    // Never more than the limit plus one byte: a larger file is refused without being read through.
    while (bytes.size() <= kBinaryReadLimit) {
        // Up to 1 MiB at a time. With exactly the limit already read, one more byte is asked for:
        // getting it proves the file too large, getting none proves it fits.
        size_t want = std::min<size_t>(kBinaryReadLimit + 1 - bytes.size(), 1 << 20);
        size_t have = bytes.size();
        bytes.resize(have + want);
        ssize_t n = ::read(fd, bytes.data() + have, want);
        if (n < 0 && errno == EINTR) {
            // Takes back the room added for this read, or its zero bytes would stay as content.
            bytes.resize(have);
            continue;
        }
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(read_failed(os_error_text(error)));
        }
        bytes.resize(have + static_cast<size_t>(n));
        if (n == 0) break;
    }
    ::close(fd);
    if (bytes.size() > kBinaryReadLimit) return fail(kBinaryLimitText);
    return bytes;
}

Status write_text_file(const std::string& path, std::string_view content) {
    auto resolved = resolve_local_path(path);
    if (!resolved) return fail(resolved.error());
    fs::path target = std::move(*resolved);
    // Through a link, the file it leads to is saved and the link stays a link.
    if (auto own = stat_own(target); own && S_ISLNK(own->st_mode)) {
        std::error_code ec;
        fs::path real = fs::canonical(target, ec);
        if (ec) return write_in_place(target, content);  // a dangling link: nothing old to keep
        target = real;
    }
    // Asked again after the link is resolved; the checks and the mode below belong to the file
    // that will be replaced.
    auto existing = stat_follow(target);
    if (existing && S_ISDIR(existing->st_mode)) return fail(write_failed(EISDIR));
    if (existing && is_special_file(*existing)) return fail(write_failed(kSpecialFile));
    // Replacing the file must not get round its own write protection.
    if (existing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(write_failed(errno));
    // A file with several names keeps sharing its content with the others.
    if (existing && existing->st_nlink > 1) return write_in_place(target, content);

    fs::path temporary = temporary_sibling(target);
    // A replaced file hands on its permission bits; a new one starts at 0666, narrowed by the
    // umask.
    const mode_t mode = existing ? (existing->st_mode & 07777) : 0666;
    // O_EXCL makes an existing entry of that name, even a link, fail the save instead of being
    // written to.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        // A folder that takes no new entries may still hold a writable file.
        if (existing && (errno == EACCES || errno == EPERM)) return write_in_place(target, content);
        return fail(write_failed(errno));
    }
    // Only removes the temporary file; the descriptor must have been closed before, as each caller
    // does.
    auto discard = [&](int error) {
        ::unlink(temporary.c_str());
        return fail(write_failed(error));
    };
    auto written = write_all(fd, content);
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (written && ::fsync(fd) != 0) written = std::unexpected(errno);
    if (!written) {
        ::close(fd);
        return discard(written.error());
    }
    if (existing) {
        // The umask may have narrowed the mode; owner and group stay where the system lets them.
        ::fchmod(fd, mode);
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) { /* not ours to give away */
        }
    }
    if (::close(fd) != 0) return discard(errno);
    // Replaces the target in one step: others who open it find either the whole old file or the
    // whole new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(errno);
    return {};
}

}  // namespace quillora::local
