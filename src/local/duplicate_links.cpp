/*
 * Duplicates a file or folder beside itself, creates symbolic links and reports where a link
 * leads. Duplication settles a stem and extension once, then tries numbered names until creating
 * one succeeds; the creation itself tests whether a name is free, so no other process can take it
 * between a check and the copy. For a folder, an empty target is made first and a tree copy fills
 * it afterwards. Link creation does not require that the target exists, while resolving a link
 * does.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

namespace {

// Beyond this many taken names the last failure is reported.
constexpr int kMaxCopyNumber = 10'000;

// The name of the n-th copy: the number goes before the extension ("a - Copy (2).txt").
struct CopyName {
    // For the first copy of "a.txt" this is "a - Copy"; the number is added only when a name is
    // built.
    std::string stem;
    std::string extension;  // with its dot, or empty
    std::string nth(int n) const { return n == 1 ? stem + extension : fmt::format("{} ({}){}", stem, n, extension); }
};

// A new name that is blank after trimming counts as none given. The last dot splits the name, so
// "archive.tar.gz" gives the stem "archive.tar - Copy" and the extension ".gz". A name given by
// the caller gets no " - Copy".
CopyName copy_name(const std::string& source_name, const std::optional<std::string>& new_name) {
    if (new_name) {
        std::string name(trim_unicode_space(*new_name));
        if (!name.empty()) {
            size_t dot = name.rfind('.');
            // A leading dot does not start an extension here: the second copy under the new name
            // ".profile" is ".profile (2)".
            if (dot == std::string::npos || dot == 0) return {name, ""};
            return {name.substr(0, dot), name.substr(dot)};
        }
    }
    size_t dot = source_name.rfind('.');
    if (dot == std::string::npos) return {source_name + " - Copy", ""};
    return {source_name.substr(0, dot) + " - Copy", source_name.substr(dot)};
}

}  // namespace

Result<std::string> duplicate_local_path(const std::string& path, const std::optional<std::string>& new_name) {
    auto resolved = resolve_local_path(path);
    if (!resolved) return fail(resolved.error());
    const fs::path& source = *resolved;
    if (!path_exists(source)) return fail(fmt::format("Source path '{}' does not exist", path));
    auto name = last_name(source);
    // The root has no folder above it and is taken itself.
    fs::path folder = name ? parent_folder(source) : source;
    // A path without a last name, or with one that is not UTF-8, is copied as "file - Copy" unless
    // the caller names the copy.
    std::string source_name = name && is_valid_utf8(name->native()) ? name->native() : std::string("file");
    CopyName naming = copy_name(source_name, new_name);

    // Taken from the item itself, so a path that still ends in a link to a folder goes the file
    // way, where copy_file_contents refuses it with EISDIR.
    auto own = stat_own(source);
    if (!own) return fail(fmt::format("Failed to inspect '{}': {}", path, os_error_text(own.error())));
    const bool folder_copy = is_real_folder(*own);

    // Earlier copies keep their names: each attempt claims a fresh name or moves to the next one.
    fs::path target;
    for (int n = 1;; ++n) {
        target = folder / naming.nth(n);
        int error = 0;
        if (folder_copy) {
            // Tested before mkdir, so a refused copy leaves no empty folder behind.
            if (is_within_path(source, folder, target))
                return fail(fmt::format("Cannot copy directory '{}' into its own subdirectory '{}'",
                                        to_display_path(source), to_display_path(target)));
            if (::mkdir(target.c_str(), 0777) != 0) error = errno;
        } else if (auto copied = copy_file_contents(source, target, true); !copied) {
            error = copied.error();
        }
        // Only a taken name moves on to the next number; other errors end the search at once. At
        // the last number even EEXIST falls through to the messages below.
        if (error == EEXIST && n < kMaxCopyNumber) continue;
        if (error && folder_copy)
            return fail(
                fmt::format("Failed to create directory '{}': {}", to_display_path(target), os_error_text(error)));
        if (error)
            return fail(
                fmt::format("Failed to duplicate file to '{}': {}", to_display_path(target), os_error_text(error)));
        break;
    }
    if (folder_copy)
        if (auto copied = copy_local_tree(target, source); !copied) return fail(copied.error());
    return to_display_path(target);
}

Status create_local_symlink(const std::string& target, const std::string& link_path) {
    fs::path to = normalize_local_path(target);
    auto resolved_link = resolve_local_path(link_path, LastComponent::New);
    if (!resolved_link) return fail(resolved_link.error());
    const fs::path& link = *resolved_link;
    // A relative target is looked up from the link's folder, where the system will resolve it.
    fs::path seen_from_link = to.is_absolute() ? to : link.parent_path() / to;
    // Only picks the wording of a failure. A target that does not exist counts as a file, and the
    // link is still made.
    const bool folder_link = is_folder(seen_from_link);
    if (::symlink(to.c_str(), link.c_str()) != 0)
        return fail(folder_link ? fmt::format("Failed to create directory symlink: {}", os_error_text(errno))
                                : fmt::format("Failed to create file symlink: {}", os_error_text(errno)));
    return {};
}

Result<SymlinkInfo> resolve_local_symlink(const std::string& path) {
    fs::path native = normalize_local_path(path);
    // Follows the link, so a dangling one fails here with the system's reason.
    auto st = stat_follow(native);
    if (!st) return fail(fmt::format("Target is missing or inaccessible: {}", os_error_text(st.error())));
    std::error_code ec;
    // Follows the whole chain of links to the final path; if that fails, the path as normalized is
    // reported instead.
    fs::path resolved = fs::canonical(native, ec);
    if (ec) resolved = native;
    return SymlinkInfo{to_display_path(resolved), S_ISDIR(st->st_mode)};
}

}  // namespace quillora::local
