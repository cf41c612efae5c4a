#include "keychain/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <system_error>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace quillora::keychain {

namespace fs = std::filesystem;

std::mutex PROFILE_STORE_LOCK;

namespace {

constexpr const char* kTarget = "app_lib::keychain::profiles";

bool valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename itself durable. Some file systems cannot sync a folder; the data is in place
// either way, so this only warns.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        log_warn(kTarget, "Failed to sync folder '{}': {}", to_display_path(folder), system_error_text(errno));
    ::close(fd);
}

}  // namespace

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

Result<fs::path> profiles_data_dir(std::string_view file_name) {
    fs::path dir = platform::data_dir();
    if (!metadata_readable(dir)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Failed to create app data directory: {}", ec.message()));
    }
    return dir / fs::path(std::string(file_name));
}

fs::path temporary_sibling(const fs::path& target) {
    std::string name = target.has_filename() ? sanitize_utf8(target.filename().native()) : "data.json";
    return target.parent_path() / ("." + name + ".tmp");
}

std::expected<void, ReplaceFailure> replace_file_atomically(const fs::path& target, std::string_view bytes,
                                                            mode_t mode, bool create_parent) {
    using Step = ReplaceFailure::Step;
    const fs::path parent = target.parent_path();
    const fs::path temporary = temporary_sibling(target);
    if (create_parent && !parent.empty()) {
        if (!metadata_readable(parent)) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(ReplaceFailure{Step::CreateParent, temporary, ec.message()});
        }
    }

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(ReplaceFailure{Step::WriteTemporary, temporary, system_error_text(errno)});
    // The data reaches the disk before the rename, or a crash could leave an empty target.
    bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    int write_error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        write_error = errno;
    }
    if (!written) return std::unexpected(ReplaceFailure{Step::WriteTemporary, temporary, system_error_text(write_error)});

    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int rename_error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(ReplaceFailure{Step::Replace, temporary, system_error_text(rename_error)});
    }
    sync_folder(parent);
    return {};
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
    auto done = replace_file_atomically(target, bytes, 0600, true);
    if (done) return {};
    const ReplaceFailure& f = done.error();
    switch (f.step) {
        case ReplaceFailure::Step::CreateParent:
            return fail(fmt::format("Failed to create parent directory: {}", f.cause));
        case ReplaceFailure::Step::WriteTemporary:
            return fail(fmt::format("Failed to write temporary file '{}': {}", to_display_path(f.temporary), f.cause));
        case ReplaceFailure::Step::Replace:
            break;
    }
    return fail(fmt::format("Failed to atomically replace '{}': {}", to_display_path(target), f.cause));
}

Result<std::string> read_utf8_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int read_error = errno;
            ::close(fd);
            return fail(system_error_text(read_error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace quillora::keychain
