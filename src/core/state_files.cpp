/*
 * Reads whole files into memory and moves an unusable one out of the way. The read checks the type
 * of the file it has already opened, then loops until end of file; the text form adds a UTF-8
 * check on the bytes. The move tries one backup name after another until one is free.
 */
#include "core/state_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/text.hpp"

namespace quillora {

namespace fs = std::filesystem;

Result<std::string> read_regular_file(const fs::path& path) {
    auto error_text = [](int error) { return fail(std::generic_category().message(error)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return error_text(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the reason is kept first.
        const int error = errno;
        ::close(fd);
        return error_text(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? error_text(EISDIR) : fail(std::string("Not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string bytes;
    // The size is only a hint: a file that grows meanwhile, or reports 0, is still read to its
    // end.
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error_text(error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

Result<std::string> read_utf8_file(const fs::path& path) {
    auto bytes = read_regular_file(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Result<fs::path> move_aside(const fs::path& path) {
    constexpr int kMaxBackups = 1000;
    // n = 0 gives .bak, n = 1 gives .bak.1, and the last try is .bak.999.
    for (int n = 0; n < kMaxBackups; ++n) {
        fs::path target = path;
        target += n == 0 ? std::string(".bak") : fmt::format(".bak.{}", n);
        // RENAME_NOREPLACE: an older backup is never the one written over, even by a racing save.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EINVAL) {  // a file system without it: the test and the rename are apart
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link also counts as a taken
            // name.
            if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
        }
        // Only EEXIST goes on to the next number; another error ends the search.
        if (errno != EEXIST) return fail(std::generic_category().message(errno));
    }
    return fail(std::generic_category().message(EEXIST));
}

}  // namespace quillora
