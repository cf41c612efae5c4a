/*
 * Copies or moves a list of local items into one folder. Both commands resolve the target and
 * create it if needed, then take the items in order: place() works out the destination or skips
 * the item, and a folder headed into itself is refused. A copy goes through copy_item, which walks
 * real folders with copy_local_tree; a move tries a rename first and falls back to copy_item
 * followed by removal of the source. The first failure ends the command, and items already handled
 * stay as they are.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

namespace {

std::string shown(const fs::path& path) { return to_display_path(path); }

// The target folder exists afterwards, or the command ends.
Status prepare_target(const fs::path& target) {
    if (path_exists(target)) return {};
    if (auto made = create_folder_with_parents(target); !made)
        return fail(fmt::format("Failed to create destination directory: {}", os_error_text(made.error())));
    return {};
}

struct Placement {
    fs::path source;
    fs::path destination;
};

// Where an item goes, or nothing when it is skipped silently: missing, nameless, or already there.
// The copy keeps the source's real name, bytes that are not UTF-8 included.
Result<std::optional<Placement>> place(const std::string& entry, const fs::path& target) {
    auto source = resolve_local_path(entry);
    if (!source) return fail(source.error());
    if (!path_exists(*source)) return std::nullopt;
    auto name = last_name(*source);
    if (!name) return std::nullopt;
    fs::path destination = target / *name;
    // Copying "/a/x" into "/a" gives the destination "/a/x", which is the source itself, so there
    // is nothing to do.
    if (same_components(destination, *source)) return std::nullopt;
    return Placement{std::move(*source), std::move(destination)};
}

// Runs before any item is looked at, so the target folder is created even when every item turns
// out to be skipped.
Result<fs::path> target_folder(const std::string& target_dir) {
    auto target = resolve_local_path(target_dir);
    if (!target) return target;
    if (auto ready = prepare_target(*target); !ready) return fail(ready.error());
    return target;
}

std::string metadata_failed(std::string_view path, int error) {
    return fmt::format("Failed to read metadata for '{}': {}", path, os_error_text(error));
}

Status refuse_into_itself(std::string_view verb, const fs::path& source, const fs::path& destination) {
    return fail(fmt::format("Cannot {} directory '{}' into its own subdirectory '{}'", verb, shown(source),
                            shown(destination)));
}

// A real folder as a tree; anything else, a link too, by its contents.
Status copy_item(const fs::path& source, const fs::path& destination, const struct stat& own) {
    if (is_real_folder(own)) return copy_local_tree(destination, source);
    if (auto copied = copy_file_contents(source, destination); !copied)
        return fail(fmt::format("Failed to copy file to '{}': {}", shown(destination), os_error_text(copied.error())));
    return {};
}

}  // namespace

// The destination comes first here, unlike in copy_item. Children are copied one by one into the
// destination folder, so names there that the source lacks are left alone. The first failure stops
// the walk and leaves what was already copied.
Status copy_local_tree(const fs::path& destination, const fs::path& source) {
    if (auto made = create_folder_with_parents(destination); !made)
        return fail(
            fmt::format("Failed to create directory '{}': {}", shown(destination), os_error_text(made.error())));
    auto read_failed = [&](int error) {
        return fail(fmt::format("Failed to read directory '{}': {}", shown(source), os_error_text(error)));
    };
    DIR* dir = ::opendir(source.c_str());
    if (!dir) return read_failed(errno);
    Status result;
    for (;;) {
        // readdir leaves errno untouched at the end of a folder, so a value left by the copying of
        // the previous entry would pass for a read failure.
        errno = 0;
        dirent* item = ::readdir(dir);
        if (!item) {
            // The end of the folder and a broken listing look alike here; errno tells them apart.
            if (errno) result = read_failed(errno);
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
        fs::path child_source = source / item->d_name;
        fs::path child_destination = destination / item->d_name;
        struct stat own {};
        // The entry itself is examined, not what a link points to. A link to a folder therefore
        // does not count as a folder below, and the recursion cannot run in circles through links.
        if (::fstatat(::dirfd(dir), item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
            result = fail(metadata_failed(shown(child_source), errno));
            break;
        }
        if (S_ISDIR(own.st_mode)) {
            // The listing stays open during the recursion, so a deep tree holds one open folder
            // for each level.
            result = copy_local_tree(child_destination, child_source);
        } else if (auto copied = copy_file_contents(child_source, child_destination); !copied) {
            result =
                fail(fmt::format("Failed to copy file '{}': {}", shown(child_source), os_error_text(copied.error())));
        }
        // Leaves the loop instead of returning, so that the folder is closed on failure too.
        if (!result) break;
    }
    ::closedir(dir);
    return result;
}

Status copy_local_paths(const std::vector<std::string>& paths, const std::string& target_dir) {
    auto target_found = target_folder(target_dir);
    if (!target_found) return fail(target_found.error());
    const fs::path& target = *target_found;
    for (const auto& entry : paths) {
        auto placement = place(entry, target);
        if (!placement) return fail(placement.error());
        if (!*placement) continue;
        const auto& [source, destination] = **placement;
        auto own = stat_own(source);
        if (!own) return fail(metadata_failed(entry, own.error()));
        // Must come before the copy: with "/a" copied into "/a/b", the walk would list the very
        // folder it is filling. A link to a folder is not walked, so it needs no such test.
        if (is_real_folder(*own) && is_within_path(source, target, destination))
            return refuse_into_itself("copy", source, destination);
        if (auto copied = copy_item(source, destination, *own); !copied) return copied;
    }
    return {};
}

Status move_local_paths(const std::vector<std::string>& paths, const std::string& target_dir) {
    // The target and all entries are checked before the target folder is created or anything is
    // moved, so one refused entry leaves the disk as it was.
    if (auto refused = refuse_unsafe_path("move into", target_dir, false); !refused) return refused;
    for (const auto& entry : paths)
        if (auto refused = refuse_unsafe_path("move", entry); !refused) return refused;
    auto target_found = target_folder(target_dir);
    if (!target_found) return fail(target_found.error());
    const fs::path& target = *target_found;
    for (const auto& entry : paths) {
        auto placement = place(entry, target);
        if (!placement) return fail(placement.error());
        if (!*placement) continue;
        const auto& [source, destination] = **placement;
        if (is_folder(source) && is_within_path(source, target, destination))
            return refuse_into_itself("move", source, destination);
        // The destination is the source under another spelling (a linked folder, a hard link, the
        // link's own target): there is nothing to move, and copy-then-remove would lose the file.
        if (auto there = stat_own(destination); there) {
            auto own = stat_own(source);
            auto followed = stat_follow(source);
            if ((own && same_file(*own, *there)) || (followed && same_file(*followed, *there))) continue;
        }
        // A rename is enough within one file system. Any failure leads to the copy below, for
        // instance when the target is on another file system, or when a folder of that name exists
        // there and is not empty; in that case the two are merged.
        if (std::rename(source.c_str(), destination.c_str()) == 0) continue;

        // Read before the copy because it decides both how the item is copied and how it is
        // removed. A link is removed as a single entry, so the file it points to stays.
        auto own = stat_own(source);
        if (!own) return fail(metadata_failed(entry, own.error()));
        // The source is removed only after the whole copy has succeeded. A failure here keeps the
        // original complete, with perhaps a partial copy at the destination.
        if (auto copied = copy_item(source, destination, *own); !copied) return copied;
        auto removed = is_real_folder(*own) ? remove_folder_tree(source) : remove_single_entry(source);
        if (!removed)
            return fail(fmt::format("Copied '{}' to '{}' but could not remove the original: {}", entry,
                                    shown(destination), os_error_text(removed.error())));
    }
    return {};
}

}  // namespace quillora::local
