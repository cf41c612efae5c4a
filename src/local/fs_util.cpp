/*
 * Wraps the POSIX calls that the local file operations share: examining, opening, copying and
 * removing entries, and taking paths apart as written. System failures travel as errno values,
 * with one extra value for special files that os_error_text also knows. Both open functions check
 * a path before and after opening, because the entry may be exchanged in between. Copying builds
 * on them and compares the two open files before it truncates anything. Tree removal works
 * relative to open folders and does not enter links.
 */
#include "local/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace quillora::local {

namespace {

constexpr const char* kNotRegularFile = "Not a regular file";

// A trailing "/" makes the system follow a link; an item's own metadata must not.
std::string without_trailing_slash(const fs::path& path) {
    // "link//" becomes "link", while "/" keeps its only character.
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Splits without looking at the disk: "/a/./b/" gives "/", "a" and "b". The empty part after a
// trailing slash is dropped, but ".." stays, because removing it could be wrong across links.
std::vector<fs::path> written_components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

// Owns one descriptor and closes it on every way out. It cannot be copied, as two owners would
// close the same number twice, and the second close could hit an unrelated file.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, answering the close error (it can carry a late write failure).
    int close() {
        // The number is given up before the result is known, so the destructor does not close it
        // again even when this close fails.
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

SysResult<void> copy_contents(int in, int out) {
    bool kernel_copy = true;
    for (;;) {
        // The null offsets make the kernel use and advance both files' own positions, so each
        // round continues where the last one ended. One call moves at most 1 GiB.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // Not every file system pair supports it; fall back to plain reads before anything moved.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            // Both positions stand where the kernel left them, so the plain loop needs no seek.
            kernel_copy = false;
            break;
        }
        return std::unexpected(errno);
    }
    if (!kernel_copy) {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno);
            if (n == 0) return {};
            // A write may be short: if 100,000 of 262,144 bytes are taken, the next one starts at
            // offset 100,000 with the remaining 162,144.
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return std::unexpected(errno);
                done += w;
            }
        }
    }
    return {};
}

struct DirEntryName {
    std::string name;
    unsigned char type;
};

// Removes the folder `name` under `parent` (AT_FDCWD for a whole path) and everything in it.
SysResult<void> remove_tree_at(int parent, const char* name) {
    constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // With O_NOFOLLOW and O_DIRECTORY, a link in the folder's place fails to open instead of
    // leading the removal elsewhere.
    int fd = ::openat(parent, name, kOpenFlags);
    // A folder its owner may not read cannot be listed. If the entry really is a folder, the owner
    // gets full access and the open is tried once more; otherwise the first error is put back.
    if (fd < 0 && errno == EACCES) {
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) == 0)
            fd = ::openat(parent, name, kOpenFlags);
        else
            errno = EACCES;
    }
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    // A read-only folder keeps its entries; it is going anyway, so it may as well be writable.
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    // Names first, removals after: the listing is not disturbed by its own removals.
    std::vector<DirEntryName> entries;
    int read_error = 0;
    for (;;) {
        // readdir answers null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            read_error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back({entry->d_name, entry->d_type});
    }
    SysResult<void> result;
    // After an incomplete listing the loop below stops before its first removal.
    if (read_error) result = std::unexpected(read_error);
    for (const auto& entry : entries) {
        // The first failure ends the work; entries removed until then stay removed.
        if (!result) break;
        bool folder = entry.type == DT_DIR;
        // Some file systems do not report a type, so the entry itself is asked. If that fails it
        // is treated as a file, and unlinkat reports the error.
        if (entry.type == DT_UNKNOWN) {
            struct stat own {};
            folder =
                ::fstatat(::dirfd(dir), entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
        }
        if (folder) {
            // Each level keeps its folder open while its children are removed, so a deep tree
            // holds one descriptor per level.
            result = remove_tree_at(::dirfd(dir), entry.name.c_str());
        } else if (::unlinkat(::dirfd(dir), entry.name.c_str(), 0) != 0) {
            result = std::unexpected(errno);
        }
    }
    ::closedir(dir);
    if (!result) return result;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

std::string os_error_text(int error) {
    // Must come first: the value is not an errno, so the system has no text for it.
    if (error == kSpecialFile) return kNotRegularFile;
    return std::system_category().message(error);
}

SysResult<struct stat> stat_follow(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
}

SysResult<struct stat> stat_own(const fs::path& path) {
    struct stat st {};
    if (::lstat(without_trailing_slash(path).c_str(), &st) != 0) return std::unexpected(errno);
    return st;
}

bool path_exists(const fs::path& path) { return stat_follow(path).has_value(); }

bool is_folder(const fs::path& path) {
    auto st = stat_follow(path);
    return st && S_ISDIR(st->st_mode);
}

std::uint64_t modified_seconds(const struct stat& st) {
    // A negative time would turn into a huge unsigned number.
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::optional<fs::path> last_name(const fs::path& path) {
    auto parts = written_components(path);
    if (parts.empty() || parts.back() == ".." || parts.back() == path.root_directory()) return std::nullopt;
    return parts.back();
}

fs::path parent_folder(const fs::path& path) {
    auto parts = written_components(path);
    // Zero or one component: "b" and an empty path answer ".", while "/" answers itself. "/b" has
    // two components and continues below to "/".
    if (parts.size() < 2) return parts.empty() || !parts[0].has_root_directory() ? fs::path(".") : path;
    parts.pop_back();
    fs::path out;
    for (const auto& part : parts) out /= part;
    return out;
}

bool same_components(const fs::path& a, const fs::path& b) { return written_components(a) == written_components(b); }

bool is_root_path(const fs::path& path) {
    // Works on the text alone: "/a/.." counts as the root even if "a" is a link, while "a/.."
    // becomes "." and does not.
    fs::path normal = path.lexically_normal();
    return normal.has_root_directory() && normal.relative_path().empty();
}

SysResult<int> open_for_reading(const fs::path& path) {
    // Refused before opening: opening some devices already does something.
    if (auto st = stat_follow(path); st && is_special_file(*st)) return std::unexpected(kSpecialFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || is_special_file(st)) {
        // If fstat failed, st is still all zero and not special, so errno is reported.
        int error = is_special_file(st) ? kSpecialFile : errno;
        ::close(fd);
        return std::unexpected(error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

SysResult<int> open_for_writing(const fs::path& path, int flags, mode_t mode) {
    // Refused before opening: opening some devices already does something.
    if (auto st = stat_follow(path); st && is_special_file(*st)) return std::unexpected(kSpecialFile);
    // O_NONBLOCK: a FIFO put there since must not wait for a reader (it answers ENXIO without one).
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, mode);
    // An ENXIO here gets the same answer as a special file found by the check above.
    if (fd < 0) return std::unexpected(errno == ENXIO ? kSpecialFile : errno);
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    // Stricter than the check before opening: anything but a regular file is refused on the
    // descriptor itself, which can no longer be exchanged.
    if (!statted || !S_ISREG(st.st_mode)) {
        const int error = statted ? kSpecialFile : errno;
        ::close(fd);
        return std::unexpected(error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

FileVersion file_version(const struct stat& st) { return {static_cast<std::uint64_t>(st.st_size), st.st_mtim}; }

// Asks the open descriptor, not the path. Size is compared first, so growth from 100 to 120 bytes
// is reported with both numbers; a change of equal length shows only in the time, compared down to
// nanoseconds.
Status still_version(int fd, const FileVersion& version) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    const FileVersion now = file_version(st);
    if (now.size != version.size)
        return fail(fmt::format("the local file changed while it was sent ({} bytes at the start, {} now)",
                                version.size, now.size));
    if (now.modified.tv_sec != version.modified.tv_sec || now.modified.tv_nsec != version.modified.tv_nsec)
        return fail("the local file changed while it was sent (it was modified)");
    return {};
}

SysResult<void> create_folder_with_parents(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(ec.value());
    return {};
}

SysResult<void> copy_file_contents(const fs::path& source, const fs::path& destination, bool exclusive) {
    auto opened = open_for_reading(source);
    if (!opened) return std::unexpected(opened.error());
    Fd in(*opened);
    struct stat from {};
    if (::fstat(in.get(), &from) != 0) return std::unexpected(errno);
    // A folder can be opened for reading, so it has to be turned away here.
    if (S_ISDIR(from.st_mode)) return std::unexpected(EISDIR);

    // Opened without truncating, so a destination that is the source itself is recognised first.
    auto opened_out = open_for_writing(destination, O_CREAT | (exclusive ? O_EXCL : 0), from.st_mode & 07777);
    if (!opened_out) return std::unexpected(opened_out.error());
    Fd out(*opened_out);
    struct stat to {};
    if (::fstat(out.get(), &to) != 0) return std::unexpected(errno);
    // Must come before ftruncate, which would empty the source when both paths lead to one file.
    if (same_file(from, to)) return {};
    if (::ftruncate(out.get(), 0) != 0) return std::unexpected(errno);
    if (auto copied = copy_contents(in.get(), out.get()); !copied) return copied;
    ::fchmod(out.get(), from.st_mode & 07777);
    // Set after the content, since each write would move the modification time again. The mode is
    // also set again above, because the umask narrows it at creation and an existing destination
    // kept its own.
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    ::futimens(out.get(), times);
    // Closed by hand because the destructor would drop an error that close reports.
    if (int error = out.close()) return std::unexpected(error);
    return {};
}

// Folders are not removed this way: unlink refuses them, and the error is handed back.
SysResult<void> remove_single_entry(const fs::path& path) {
    if (::unlink(without_trailing_slash(path).c_str()) != 0) return std::unexpected(errno);
    return {};
}

SysResult<void> remove_folder_tree(const fs::path& path) {
    return remove_tree_at(AT_FDCWD, without_trailing_slash(path).c_str());
}

}  // namespace quillora::local
