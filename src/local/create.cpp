/*
 * Creates local folders and empty files, with failure texts that show the path as the caller wrote
 * it. Folders are made together with their missing parents, singly or as a list with duplicates
 * removed. Files are opened for creation and closed at once, either emptying what is there or
 * refusing to touch it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

namespace {

std::string dir_failed(std::string_view shown, int error) {
    return fmt::format("Failed to create local directory '{}': {}", shown, os_error_text(error));
}
std::string file_exists(std::string_view shown) { return fmt::format("File '{}' already exists", shown); }

}  // namespace

Status create_dir(const std::string& path) {
    auto folder = resolve_local_path(path, LastComponent::New);
    if (!folder) return fail(folder.error());
    if (auto made = create_folder_with_parents(*folder); !made) return fail(dir_failed(path, made.error()));
    return {};
}

Status batch_create_dirs(const std::vector<std::string>& paths) {
    // Stops at the first failure; folders made before it stay.
    for (const auto& folder : dedupe_dir_list(paths))
        if (auto made = create_dir(folder); !made) return made;
    return {};
}

Status create_file(const std::string& path, bool overwrite) {
    auto resolved = resolve_local_path(path, LastComponent::New);
    if (!resolved) return fail(resolved.error());
    const fs::path& target = *resolved;
    // Tested before the parents are made, so a refusal here creates nothing.
    if (!overwrite && path_exists(target)) return fail(file_exists(path));
    if (fs::path parent = target.parent_path(); !parent.empty())
        (void)create_folder_with_parents(parent);  // a failure shows in the creation below

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    int fd = ::open(target.c_str(), flags, 0666);
    // Exclusive creation also stops a file that appeared since the test above; a dangling link,
    // which the test lets through, is followed and its target created.
    if (fd < 0 && !overwrite && errno == EEXIST) {
        auto own = stat_own(target);
        if (!own || !S_ISLNK(own->st_mode)) return fail(file_exists(path));
        // O_EXCL refuses any link, even a dangling one, so it is dropped for this second try.
        // O_TRUNC stays out too: if the link's target has appeared meanwhile, its contents are
        // kept.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) return fail(fmt::format("Failed to create local file '{}': {}", path, os_error_text(errno)));
    ::close(fd);
    return {};
}

}  // namespace quillora::local
