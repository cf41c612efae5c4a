// Small POSIX helpers shared by the local file operations. Everything here blocks: call it on the
// blocking pool.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace quillora::local {

namespace fs = std::filesystem;

// Low-level results carry the errno value; kSpecialFile stands for a FIFO, socket or device.
template <class T>
using SysResult = std::expected<T, int>;
inline constexpr int kSpecialFile = -1;

// The system's description of an errno value (or of kSpecialFile).
std::string os_error_text(int error);

SysResult<struct stat> stat_follow(const fs::path& path);
SysResult<struct stat> stat_own(const fs::path& path);

bool path_exists(const fs::path& path);
bool is_folder(const fs::path& path);

// A folder that is not a link, from the item's own metadata.
inline bool is_real_folder(const struct stat& own) { return S_ISDIR(own.st_mode); }

// Not a regular file, a folder or a link: reading one could block forever or never end.
inline bool is_special_file(const struct stat& st) {
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Seconds since 1970; 0 for earlier times.
std::uint64_t modified_seconds(const struct stat& st);

// The last component, ignoring a trailing "/" and "."; none for the root or a path ending in "..".
std::optional<fs::path> last_name(const fs::path& path);

// The folder holding the last component ("a/b/" is in "a", "b" in "."); the root answers itself.
fs::path parent_folder(const fs::path& path);

// Equal component by component as written ("a//b" and "a/./b" equal "a/b").
bool same_components(const fs::path& a, const fs::path& b);

// The root folder however it is spelled ("/", "//", "/a/..").
bool is_root_path(const fs::path& path);

// Opens a file for reading without blocking on a FIFO, and refuses FIFOs, sockets and devices.
SysResult<int> open_for_reading(const fs::path& path);

// Opens a regular file for writing (`flags` may add O_CREAT, O_EXCL, O_TRUNC, O_APPEND) without
// blocking on a FIFO, and refuses FIFOs, sockets and devices before anything is written.
SysResult<int> open_for_writing(const fs::path& path, int flags, mode_t mode = 0666);

// What a file was when a transfer began to read it. A file that no longer matches at the end
// changed while it was sent, and the copy is neither the old content nor the new one.
struct FileVersion {
    std::uint64_t size = 0;
    struct timespec modified {};
};
FileVersion file_version(const struct stat& st);
// Nothing when the open file `fd` still is `version`, else why it is not.
Status still_version(int fd, const FileVersion& version);

// Creates the folder and its missing parents; an existing folder succeeds.
SysResult<void> create_folder_with_parents(const fs::path& path);

// Copies a file's contents (through a link to a file) and keeps its mode and modification time.
// A destination that is the source itself under another spelling is left alone, never truncated.
// With `exclusive`, an existing destination fails with EEXIST.
SysResult<void> copy_file_contents(const fs::path& source, const fs::path& destination, bool exclusive = false);

// unlink(2) of the entry itself: a link goes, never its target.
SysResult<void> remove_single_entry(const fs::path& path);

// Removes a folder and everything below it without entering links. Read-only folders of the tree
// are made writable first, so their entries can go.
SysResult<void> remove_folder_tree(const fs::path& path);

}  // namespace quillora::local
