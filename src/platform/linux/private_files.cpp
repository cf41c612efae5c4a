#include "platform/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/uuid.hpp"

namespace quillora::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::platform::private_files";

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Makes the rename itself durable. Some file systems cannot sync a folder; the data is in place
// either way, so this only warns.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        log_warn(kTarget, "Failed to sync folder '{}': {}", to_display_path(folder),
                 std::generic_category().message(errno));
    ::close(fd);
}

int create_exclusively(const fs::path& temporary, mode_t mode) {
    return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Fills the temporary just created exclusively as `fd` and renames it over the target.
std::expected<void, FileReplaceFailure> write_and_rename(int fd, const fs::path& target, const fs::path& temporary,
                                                         std::string_view bytes) {
    using Step = FileReplaceFailure::Step;
    auto failed = [&](Step step, int error_number) {
        ::unlink(temporary.c_str());
        return std::unexpected(FileReplaceFailure{step, error_number});
    };
    // The data reaches the disk before the rename, or a crash could leave an empty target.
    int error = write_all(fd, bytes);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return failed(Step::WriteTemporary, error);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return failed(Step::Replace, errno);
    sync_folder(target.parent_path());
    return {};
}

}  // namespace

std::expected<void, FileReplaceFailure> replace_file_contents(const fs::path& target, const fs::path& temporary,
                                                              std::string_view bytes, mode_t mode) {
    using Step = FileReplaceFailure::Step;
    // A file left by a crash may carry another mode, and a link there would lead the bytes elsewhere.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(FileReplaceFailure{Step::WriteTemporary, errno});
    int fd = create_exclusively(temporary, mode);
    // Not ours to remove: whoever won the race for the name keeps it.
    if (fd < 0) return std::unexpected(FileReplaceFailure{Step::WriteTemporary, errno});
    return write_and_rename(fd, target, temporary, bytes);
}

std::expected<void, FileReplaceFailure> replace_file_beside(const fs::path& target, std::string_view bytes,
                                                            mode_t mode) {
    std::string name = target.filename().native();
    if (name.size() > 200) name.resize(200);  // room for the suffix within the longest name
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path temporary = target.parent_path() / ("." + name + "." + new_uuid_v4() + ".tmp");
        int fd = create_exclusively(temporary, mode);
        if (fd >= 0) return write_and_rename(fd, target, temporary, bytes);
        if (errno != EEXIST)
            return std::unexpected(FileReplaceFailure{FileReplaceFailure::Step::WriteTemporary, errno});
    }
    return std::unexpected(FileReplaceFailure{FileReplaceFailure::Step::WriteTemporary, EEXIST});
}

}  // namespace quillora::platform
