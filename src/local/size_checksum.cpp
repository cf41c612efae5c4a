#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <utility>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

namespace {

constexpr size_t kDigestPiece = 65'536;

}  // namespace

Result<std::uint64_t> local_dir_size(const std::string& path) {
    fs::path start = normalize_local_path(path);
    if (!path_exists(start)) return fail(fmt::format("Path '{}' does not exist", path));
    std::uint64_t total = 0;
    std::vector<fs::path> pending{start};
    // Each folder is counted once, known by what was opened rather than by its path: a folder
    // mounted inside itself, or a path the system reads otherwise than its text, would lead the
    // walk back into a folder it has already been through, deeper every time.
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!pending.empty()) {
        fs::path folder = std::move(pending.back());
        pending.pop_back();
        // Whatever cannot be listed or read is left out; the answer is what could be reached.
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        struct stat opened {};
        if (::fstat(::dirfd(dir), &opened) != 0 || !seen.emplace(opened.st_dev, opened.st_ino).second) {
            ::closedir(dir);
            continue;
        }
        while (dirent* item = ::readdir(dir)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
            struct stat own {};
            if (::fstatat(::dirfd(dir), item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(own.st_mode))
                pending.push_back(folder / item->d_name);
            else
                total += static_cast<std::uint64_t>(own.st_size);  // a link counts itself, never its target
        }
        ::closedir(dir);
    }
    return total;
}

Result<std::string> local_checksum(const std::string& path, std::string_view algorithm) {
    fs::path file = normalize_local_path(path);
    if (!path_exists(file)) return fail(fmt::format("File '{}' does not exist", path));
    auto opened = open_for_reading(file);
    if (!opened) return fail(fmt::format("Failed to open file: {}", os_error_text(opened.error())));
    const int fd = *opened;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    HexDigest digest(algorithm.size() == 3 && ascii_lower(algorithm) == "md5");
    if (!digest.ok()) {
        ::close(fd);
        return fail("Failed to read file: digest unavailable");
    }
    auto buffer = std::make_unique<char[]>(kDigestPiece);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kDigestPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(fmt::format("Failed to read file: {}", os_error_text(error)));
        }
        if (n == 0) break;
        digest.update(std::string_view(buffer.get(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return digest.finish();
}

}  // namespace quillora::local
