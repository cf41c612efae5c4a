/*
 * Lists one folder for the local pane and looks up metadata for a set of given paths. list_local
 * settles which folder is meant, opens it, describes its items through the open descriptor, then
 * sorts and writes the reply. paths_metadata works without an open folder and follows links, where
 * the listing describes the link itself.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

namespace {

// readlinkat cuts a long target without saying so, so a result that fills the buffer may be
// incomplete. A 256-byte target fills the first buffer and is read again with 512.
std::optional<std::string> read_link_text(int dir_fd, const char* name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return sanitize_utf8(target);
        }
        target.resize(target.size() * 2);
    }
}

// A path that starts with one "/" and names nothing here is taken for a remote path typed into
// the local pane; the home folder is shown instead.
bool looks_remote(const std::string& requested) {
    // "/" and "/srv" pass; "//srv" and "docs" do not.
    return requested.starts_with("/") && (requested == "/" || !requested.starts_with("//"));
}

}  // namespace

Result<std::string> list_local(const std::optional<std::string>& dir_path) {
    std::string requested = dir_path && !trim_unicode_space(*dir_path).empty() ? *dir_path : default_local_path();
    auto resolved = resolve_local_path(requested);
    if (!resolved) return fail(resolved.error());
    fs::path path = std::move(*resolved);

    if (!path_exists(path)) {
        fs::path fallback = normalize_local_path(default_local_path());
        // If the fallback is missing too, path stays as requested and the check below reports it.
        if (path_exists(fallback) && !same_components(fallback, path) && looks_remote(requested)) path = fallback;
    }

    fs::path folder;
    std::string display;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) {
        folder = canonical;
    } else {
        if (!path_exists(path)) return fail(fmt::format("Invalid local directory '{}'", to_display_path(path)));
        // An existing path that cannot be made canonical is still tried under its own name.
        folder = path;
    }
    display = to_display_path(folder);

    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fail(fmt::format("Failed to read local directory '{}': {}", display, os_error_text(errno)));
    // This descriptor belongs to dir, and closedir ends it as well.
    const int dir_fd = ::dirfd(dir);
    // For the root this gives "/etc", not "//etc".
    const std::string prefix = display.ends_with('/') ? display : display + '/';

    std::vector<LocalFileEntry> entries;
    for (;;) {
        // A read error ends the listing with what was read so far.
        dirent* item = ::readdir(dir);
        if (!item) break;
        const char* raw = item->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
        LocalFileEntry entry;
        entry.name = sanitize_utf8(raw);
        entry.path = prefix + entry.name;
        struct stat own {};
        // The raw name goes to the system, since the sanitized one may differ from the name on
        // disk.
        if (::fstatat(dir_fd, raw, &own, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_symlink = S_ISLNK(own.st_mode);
            entry.is_dir = S_ISDIR(own.st_mode);
            entry.size = static_cast<std::uint64_t>(own.st_size);
            entry.modified = modified_seconds(own);
        } else {
            // Some file systems report an unknown type here, which leaves both flags false.
            entry.is_symlink = item->d_type == DT_LNK;
            entry.is_dir = item->d_type == DT_DIR;
        }
        if (entry.is_symlink) entry.symlink_target = read_link_text(dir_fd, raw);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    if (entries.size() > 1) sort_listing(entries);
    return write_local_listing(display, entries);
}

// Paths that cannot be read are skipped, so results may be fewer than the paths and must not be
// matched by index.
std::vector<LocalFileEntry> paths_metadata(const std::vector<std::string>& paths) {
    std::vector<LocalFileEntry> out;
    for (const auto& text : paths) {
        fs::path path = normalize_local_path(text);
        auto st = stat_follow(path);
        if (!st) continue;
        LocalFileEntry entry;
        auto name = last_name(path);
        entry.name = name ? sanitize_utf8(name->native()) : text;
        entry.path = path.native();
        entry.modified = modified_seconds(*st);
        // Metadata read through links never reports a link on Linux: is_symlink stays false.
        entry.is_dir = S_ISDIR(st->st_mode);
        // Folders report 0 here, while list_local passes on the size the system gives.
        entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(st->st_size);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace quillora::local
