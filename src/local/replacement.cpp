/*
 * Builds a new file beside its target and swaps it in by a rename. The caller owns the descriptor
 * from create_replacement, writes to it, calls take_replaced_mode while it is open, closes it,
 * then calls put_replacement_in_place, or discard_replacement to give up. The Replacement carries
 * the paths and the old file's details between these steps.
 */
#include "local/replacement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/uuid.hpp"

namespace quillora::local {

namespace {

constexpr std::size_t kLongestKeptName = 180;  // room for the marks within NAME_MAX

// Through a link to a file, the file itself is replaced: replacing the link would cut it off.
fs::path replaced_path(const fs::path& target) {
    auto own = stat_own(target);
    if (!own || !S_ISLNK(own->st_mode)) return target;
    std::error_code ec;
    auto resolved = fs::canonical(target, ec);
    return ec ? target : resolved;
}

}  // namespace

// A 300-byte name is cut to 180 bytes, and the dots, eight identifier characters and "part" add
// 15, giving 195.
fs::path temporary_sibling(const fs::path& target) {
    std::string name = target.filename().string();
    if (name.size() > kLongestKeptName) name.resize(kLongestKeptName);
    return target.parent_path() / fmt::format(".{}.{}.part", name, new_uuid_v4().substr(0, 8));
}

SysResult<std::pair<int, Replacement>> create_replacement(const fs::path& target) {
    Replacement replacement;
    if (auto there = stat_follow(target)) {
        if (S_ISDIR(there->st_mode)) return std::unexpected(EISDIR);
        if (is_special_file(*there)) return std::unexpected(kSpecialFile);
        replacement.replaced = *there;
        replacement.target = replaced_path(target);
    } else {
        replacement.target = target;
    }
    replacement.sibling = temporary_sibling(replacement.target);
    // The umask still narrows 0666, so 022 gives 0644; 0600 lasts until take_replaced_mode.
    const mode_t mode = replacement.replaced ? 0600 : 0666;
    auto create = [&] {
        return ::open(replacement.sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    };
    int fd = create();
    if (fd < 0 && errno == ENOENT && !replacement.replaced) {
        std::error_code ignored;
        // The error can be ignored because the second open reports what is still wrong.
        fs::create_directories(replacement.target.parent_path(), ignored);
        fd = create();
    }
    if (fd < 0) return std::unexpected(errno);
    return std::pair{fd, std::move(replacement)};
}

// Failures here are ignored and do not stop the replacement. An old mode of 04755 becomes 0755.
void take_replaced_mode(int fd, const Replacement& replacement) {
    if (!replacement.replaced) return;
    const struct stat& old = *replacement.replaced;
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
        (void)::fchown(fd, old.st_uid, old.st_gid);
    // Set-id bits stay with the old content: a rewrite in place would have cleared them too.
    (void)::fchmod(fd, old.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID});
}

// Readers find either the old file or the new one under the name. On failure the sibling remains
// for the caller to discard.
SysResult<void> put_replacement_in_place(const Replacement& replacement) {
    if (::rename(replacement.sibling.c_str(), replacement.target.c_str()) != 0) return std::unexpected(errno);
    return {};
}

void discard_replacement(const Replacement& replacement) { (void)::unlink(replacement.sibling.c_str()); }

}  // namespace quillora::local
