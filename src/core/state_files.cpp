#include "core/state_files.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

namespace quillora {

namespace fs = std::filesystem;

Result<fs::path> move_aside(const fs::path& path) {
    constexpr int kMaxBackups = 1000;
    for (int n = 0; n < kMaxBackups; ++n) {
        fs::path target = path;
        target += n == 0 ? std::string(".bak") : fmt::format(".bak.{}", n);
        // RENAME_NOREPLACE: an older backup is never the one written over, even by a racing save.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EINVAL) {  // a file system without it: the test and the rename are apart
            std::error_code ec;
            if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
        }
        if (errno != EEXIST) return fail(std::generic_category().message(errno));
    }
    return fail(std::generic_category().message(EEXIST));
}

}  // namespace quillora
