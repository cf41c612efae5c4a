/*
 * Turns path text from the interface into native paths and back, for Linux and, by string
 * rewriting alone, for Windows, and applies the rules for creating, copying and chmod-ing them. On
 * Linux a path is first trimmed and its "~" expanded; then components carrying U+FFFD are looked
 * up in their folder from left to right, because a child can be found only once its parent's real
 * name is known. Going back, invalid bytes become U+FFFD, which is what makes that lookup
 * necessary. No state is kept here between calls, so results follow the environment and the file
 * system of the moment.
 */
#include "core/paths.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptyRemotePath = "Invalid path: empty remote path";
constexpr std::string_view kControlCharacters = "Invalid path: contains control characters";

void replace_all(std::string& text, char from, char to) { std::ranges::replace(text, from, to); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_upper(text[i]) != ascii_upper(prefix[i])) return false;
    return true;
}

// Exactly one code point followed by ':' ("C:", but also a non-ASCII letter).
bool is_bare_drive(std::string_view text) {
    if (text.size() < 2 || text.back() != ':') return false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    UChar32 c;
    // U8_NEXT moves i past one code point, so the text is a bare drive when i stops right at the
    // final ':'. "C:" has size 2 and i ends at 1; "ab:" has size 3 and i also ends at 1, not 2, so
    // it is refused.
    U8_NEXT(s, i, length, c);
    return static_cast<size_t>(i) == text.size() - 1;
}

// \mnt\c\rest -> C:\rest; empty components are skipped, so \mnt\d\ and \mnt\d both give D:\.
std::string map_wsl_mount(std::string text) {
    constexpr std::string_view prefix = "\\mnt\\";
    if (!starts_with_ascii_nocase(text, prefix)) return text;
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(text).substr(prefix.size());
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::string_view part = rest.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    // The drive must be a single ASCII byte, so \mnt\data\x comes back unchanged. For \mnt\c\a\\b
    // the parts are c, a and b, which gives C:\a\b.
    if (parts.empty() || parts[0].size() != 1 || static_cast<unsigned char>(parts[0][0]) >= 0x80) return text;
    std::string out{ascii_upper(parts[0][0]), ':', '\\'};
    for (size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) out += '\\';
        out += parts[i];
    }
    return out;
}

std::vector<std::string> dedupe_dirs(const std::vector<std::string>& paths, bool backslash_is_separator) {
    std::vector<std::string> cleaned;
    cleaned.reserve(paths.size());
    for (const auto& raw : paths) {
        std::string text(trim_unicode_space(raw));
        if (backslash_is_separator) replace_all(text, '\\', '/');
        while (!text.empty() && text.back() == '/') text.pop_back();
        if (text.empty()) continue;
        // The slash makes the prefix test below respect component borders. Bare "a", "a-b", "a/b"
        // would sort in that order and make "a" look like an ancestor of "a-b"; with it the order
        // is "a-b/", "a/", "a/b/" and only "a/" is dropped.
        text += '/';
        cleaned.push_back(std::move(text));
    }
    std::ranges::sort(cleaned);
    cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
    // With the trailing "/", an ancestor sorts right before its first descendant.
    std::vector<std::string> out;
    for (size_t i = 0; i < cleaned.size(); ++i) {
        if (i + 1 < cleaned.size() && cleaned[i + 1].starts_with(cleaned[i])) continue;
        cleaned[i].pop_back();
        out.push_back(std::move(cleaned[i]));
    }
    return out;
}

// Components as written; "." and the empty piece of a trailing "/" name nothing.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

// Compares whole components, so /ab does not begin with /a. Equal paths count as a match, and ".."
// is compared as text, not resolved.
bool begins_with(const fs::path& path, const fs::path& prefix) {
    auto whole = components(path);
    auto head = components(prefix);
    return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The real names in `folder` whose display form is `shown`.
std::vector<std::string> names_shown_as(const std::string& folder, std::string_view shown) {
    std::vector<std::string> out;
    // An empty folder means the first segment of a relative path, looked up in the working
    // directory. A folder that cannot be opened gives no names, which the caller treats as no
    // match.
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return out;
    while (const dirent* item = ::readdir(dir))
        if (sanitize_utf8(item->d_name) == shown) out.emplace_back(item->d_name);
    ::closedir(dir);
    return out;
}

fs::path expand_interface_path(std::string_view interface_path) {
    std::string_view text = trim_unicode_space(interface_path);
    // The home folder itself rather than its display text, which may have lost bytes.
    if (text.empty()) return home_dir().value_or(fs::path("/"));
    if (text == "~" || text.starts_with("~/")) {
        auto home = home_dir();
        if (!home) return fs::path(std::string(text));
        std::string out = home->native();
        if (text.size() > 1) {
            // A home of "/" already ends in the separator, so "~/x" gives /x there and not //x.
            if (out.empty() || out.back() != '/') out += '/';
            out += text.substr(2);
        }
        return fs::path(std::move(out));
    }
    return fs::path(std::string(text));
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    // The entry's text belongs to the C library and a later lookup may overwrite it, so it is
    // copied into a path at once.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

// Resolving fails only on an ambiguous name, and that error is swallowed here; a caller that must
// not reach the wrong item needs resolve_local_path itself.
fs::path normalize_local_path(std::string_view interface_path) {
    auto resolved = resolve_local_path(interface_path);
    return resolved ? std::move(*resolved) : expand_interface_path(interface_path);
}

bool has_shown_replacement(std::string_view interface_path) {
    return interface_path.find(kReplacementCharacter) != std::string_view::npos;
}

Result<fs::path> resolve_local_path(std::string_view interface_path, LastComponent last) {
    fs::path written = expand_interface_path(interface_path);
    const std::string& text = written.native();
    if (!has_shown_replacement(text)) return written;
    // Rebuilt segment by segment, separators kept as written.
    std::string out;
    // out is both the result so far and the folder for the next lookup. For "/a/b" the segments
    // are "", "a" and "b", and by the time "b" is handled out holds "/a/" with real names in it.
    for (std::size_t pos = 0;;) {
        const std::size_t slash = text.find('/', pos);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        const std::string_view segment = std::string_view(text).substr(pos, end - pos);
        // Trailing slashes do not count as a further component: in "/a/new/" the segment "new" is
        // still the last, so a name to create is kept as written there too.
        const bool is_last = text.find_first_not_of('/', end) == std::string::npos;
        if (segment.find(kReplacementCharacter) == std::string_view::npos || (is_last && last == LastComponent::New)) {
            out += segment;
        } else {
            auto names = names_shown_as(out, segment);
            if (names.size() > 1)
                return fail(fmt::format("Local path '{}' is ambiguous: {} items in its folder are shown as '{}'",
                                        trim_unicode_space(interface_path), names.size(), segment));
            out += names.empty() ? std::string(segment) : names.front();
        }
        if (slash == std::string::npos) break;
        out += '/';
        pos = slash + 1;
    }
    return fs::path(std::move(out));
}

std::string to_display_path(const fs::path& native) { return sanitize_utf8(native.native()); }

std::string default_local_path() {
    auto home = home_dir();
    return home ? to_display_path(*home) : std::string("/");
}

std::string normalize_local_path_windows(std::string_view interface_path, const std::optional<std::string>& home) {
    std::string_view trimmed = trim_unicode_space(interface_path);
    if (trimmed.empty()) return default_local_path_windows(home);
    std::string text(trimmed);
    if (home) {
        if (text.starts_with("~/") || text.starts_with("~\\")) {
            std::string expanded = *home;
            if (expanded.empty() || (expanded.back() != '/' && expanded.back() != '\\')) expanded += '\\';
            expanded += text.substr(2);
            text = std::move(expanded);
        } else if (text == "~") {
            text = *home;
        }
    }
    // This must come before the steps below, which look for backslashes only: /mnt/c/x becomes
    // \mnt\c\x and then C:\x. It comes after the home is put in, so a home written with "/" is
    // converted as well.
    replace_all(text, '/', '\\');
    text = map_wsl_mount(std::move(text));
    if (starts_with_ascii_nocase(text, "UNC\\")) text = "\\\\" + text.substr(4);
    // To Windows "C:" alone means the current folder on that drive; the backslash makes it the
    // drive's root.
    if (is_bare_drive(text)) text += '\\';
    return text;
}

std::string to_display_path_windows(std::string_view native) {
    std::string text(native);
    replace_all(text, '\\', '/');
    // The longer prefix has to be tested first, since "//?/" matches it too. \\?\UNC\srv\s loses
    // its 8 leading characters and becomes //srv/s, while \\?\C:\x becomes C:/x.
    if (text.starts_with("//?/UNC/")) return "//" + text.substr(8);
    if (text.starts_with("//?/")) return text.substr(4);
    if (text.starts_with("UNC/")) return "//" + text.substr(4);
    return text;
}

std::string default_local_path_windows(const std::optional<std::string>& home) {
    return home ? to_display_path_windows(*home) : std::string("C:/");
}

std::vector<std::string> dedupe_dir_list(const std::vector<std::string>& paths) { return dedupe_dirs(paths, false); }

std::vector<std::string> dedupe_dir_list_windows(const std::vector<std::string>& paths) {
    return dedupe_dirs(paths, true);
}

bool is_within_path(const fs::path& source, const fs::path& target_dir, const fs::path& destination) {
    // The comparison as written needs nothing to exist; the canonical one below sees through
    // symbolic links but gives up with false when the source or the target folder cannot be
    // resolved.
    if (begins_with(destination, source) || begins_with(target_dir, source)) return true;
    auto real_source = canonical_or_none(source);
    auto real_target = canonical_or_none(target_dir);
    if (!real_source || !real_target) return false;
    if (begins_with(*real_target, *real_source)) return true;
    // The destination may not exist yet, so only its name is joined to the real target folder.
    // With /link pointing to /data, source /data/a and destination /link/a, this gives /data/a,
    // the source itself. A last ".." or the root is no item name and is left out.
    auto parts = components(destination);
    if (!parts.empty() && parts.back() != ".." && parts.back() != destination.root_path())
        return begins_with(*real_target / parts.back(), *real_source);
    return false;
}

Result<std::string> validate_remote_path(std::string_view remote_path, std::uint32_t mode) {
    if (remote_path.empty()) return fail(std::string(kEmptyRemotePath));
    // An FTP command ends at its line break, so a path holding one would split the command. The
    // explicit length 3 is needed to include the NUL, where a plain literal would stop.
    if (remote_path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail(std::string(kControlCharacters));
    std::string path(remote_path);
    replace_all(path, '\\', '/');
    // The mask drops the file type bits but keeps setuid, setgid and sticky: 0100644 gives 644,
    // 04755 gives 4755, and 7 is padded to 007.
    return fmt::format("SITE CHMOD {:03o} {}", mode & 07777, path);
}

// Tries the folder itself first and climbs only when a parent is missing. The climb ends at an
// empty path, which counts as success, or at the root, whose parent is itself.
std::error_code create_private_directories(const fs::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return {};
    int error = errno;
    if (error == ENOENT && dir.parent_path() != dir) {
        if (auto parent = create_private_directories(dir.parent_path())) return parent;
        if (::mkdir(dir.c_str(), 0700) == 0) return {};
        error = errno;
    }
    // An existing folder is success, also when it appeared meanwhile or when "/a/b/" had its
    // parent "/a/b" made just above. Anything else in its place is reported as ENOTDIR.
    if (error == EEXIST) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        error = ENOTDIR;
    }
    return {error, std::generic_category()};
}

}  // namespace quillora
