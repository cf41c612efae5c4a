/*
 * Supplies the file side of the profile store: its lock, its data path and the atomic replacement
 * of a file's contents. A write goes from write_file_atomically to replace_file_atomically, which
 * creates the parent directory if needed and hands the target and a temporary path to the platform
 * layer. A failure comes back with the step it happened in, and that step selects the message.
 */
#include "keychain/store_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/paths.hpp"
#include "core/state_files.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/private_files.hpp"

namespace quillora::keychain {

namespace fs = std::filesystem;

// Nothing in this file takes it; callers hold it across a whole read, change and write.
std::mutex PROFILE_STORE_LOCK;

bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

Result<fs::path> profiles_data_dir(std::string_view file_name) {
    auto dir = platform::ensure_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / fs::path(std::string(file_name));
}

// For "/d/a.json" this gives "/d/.a.json.tmp". Sharing the directory keeps both on one file
// system, as an atomic rename requires. The name is fixed, so writers of the same target must not
// overlap.
fs::path temporary_sibling(const fs::path& target) {
    std::string name = target.has_filename() ? sanitize_utf8(target.filename().native()) : "data.json";
    return target.parent_path() / ("." + name + ".tmp");
}

std::expected<void, ReplaceFailure> replace_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode,
                                                            bool create_parent) {
    using Step = ReplaceFailure::Step;
    const fs::path parent = target.parent_path();
    const fs::path temporary = temporary_sibling(target);
    if (create_parent && !parent.empty() && !metadata_readable(parent))
        if (std::error_code ec = create_private_directories(parent))
            return std::unexpected(ReplaceFailure{Step::CreateParent, temporary, ec.message()});
    auto done = platform::replace_file_contents(target, temporary, bytes, mode);
    if (done) return {};
    // Every platform step other than the replacement itself is reported as a failure to write the
    // temporary file.
    const Step step =
        done.error().step == platform::FileReplaceFailure::Step::Replace ? Step::Replace : Step::WriteTemporary;
    return std::unexpected(ReplaceFailure{step, temporary, system_error_text(done.error().error_number)});
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
    // Mode 0600 lets only the owner read and write the file.
    auto done = replace_file_atomically(target, bytes, 0600, true);
    if (done) return {};
    const ReplaceFailure& f = done.error();
    switch (f.step) {
        case ReplaceFailure::Step::CreateParent:
            return fail(fmt::format("Failed to create parent directory: {}", f.cause));
        case ReplaceFailure::Step::WriteTemporary:
            return fail(fmt::format("Failed to write temporary file '{}': {}", to_display_path(f.temporary), f.cause));
        // Leaves the switch for the shared return below, which names the target instead of the
        // temporary file.
        case ReplaceFailure::Step::Replace: break;
    }
    return fail(fmt::format("Failed to atomically replace '{}': {}", to_display_path(target), f.cause));
}

}  // namespace quillora::keychain
