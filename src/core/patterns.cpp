/*
 * Answers three independent questions from text alone: whether an item is excluded, whether an
 * error means a lost connection, and which transfer type a setting names. For exclusion, name,
 * path and pattern are brought to a common lower-case form, and the patterns are then tried in
 * list order until one fits. No state is kept between calls.
 */
#include "core/patterns.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace quillora {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The relative path as patterns see it: "/" only, lower case, and a path with a drive (a walk
// root handed over as is) reduced to its last component.
std::string pattern_path(std::string_view relative_path) {
    std::string path(relative_path);
    std::ranges::replace(path, '\\', '/');
    path = unicode_lower(path);
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) path.erase(0, slash + 1);
        return path;
    }
    // Patterns lose their leading slashes too, so both sides are relative to the walk root. A path
    // of slashes only becomes empty.
    size_t first = path.find_first_not_of('/');
    path.erase(0, first == std::string::npos ? path.size() : first);
    return path;
}

// The parts are views into the given text, which must outlive them unchanged. An empty path gives
// one empty part, and "a//b" has an empty part in the middle.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t cut = path.find('/');
        parts.push_back(path.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        path.remove_prefix(cut + 1);
    }
}

// Expects p lower-cased, not empty and without a leading "/". The literal tests come first, so a
// name that really contains "*" can match itself.
bool pattern_matches(std::string_view p, std::string_view name, std::string_view path,
                     const std::vector<std::string_view>& parts) {
    if (p == name) return true;
    if (std::ranges::find(parts, p) != parts.end()) return true;
    if (p == path) return true;
    // The added slashes keep matches on whole components. Pattern "src/gen" fits "src/gen/a.c"
    // here, and "lib/src/gen" and "lib/src/gen/a.c" by the next two tests, but not "src/general".
    std::string with_slash = std::string(p) + '/';
    if (path.starts_with(with_slash)) return true;
    std::string slash_before = '/' + std::string(p);
    if (path.ends_with(slash_before)) return true;
    if (path.find(slash_before + '/') != std::string_view::npos) return true;
    // A star is a wildcard only at one end, the leading one taking precedence; elsewhere it is an
    // ordinary character. A lone "*" leaves an empty rest and matches every item.
    if (p.starts_with('*')) {
        std::string_view s = p.substr(1);
        return name.ends_with(s) || path.ends_with(s);
    }
    if (p.ends_with('*')) {
        // The path test is anchored at the walk root: "build*" excludes "build-x/a" but not
        // "lib/build-x/a", whose name is only "a".
        std::string_view s = p.substr(0, p.size() - 1);
        return name.starts_with(s) || path.starts_with(s);
    }
    return false;
}

}  // namespace

std::optional<std::string> match_ignore_pattern(std::string_view name, std::string_view relative_path,
                                                const std::vector<std::string>& patterns) {
    if (patterns.empty()) return std::nullopt;
    std::string lower_name = unicode_lower(name);
    std::string path = pattern_path(relative_path);
    auto parts = split_components(path);
    for (const auto& pattern : patterns) {
        std::string_view trimmed = trim_unicode_space(pattern);
        while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
        std::string p = unicode_lower(trimmed);
        // Blank entries and a bare "/" end up empty here; without the skip, an empty pattern would
        // equal an empty path or component.
        if (p.empty()) continue;
        if (pattern_matches(p, lower_name, path, parts)) return pattern;
    }
    return std::nullopt;
}

bool is_connection_error(std::string_view error_text) {
    // A plain substring test: a marker also counts inside a longer word or number.
    static constexpr std::array<std::string_view, 14> markers = {"10053",
                                                                 "10054",
                                                                 "421",
                                                                 "broken pipe",
                                                                 "connection reset",
                                                                 "connection was aborted",
                                                                 "connection aborted",
                                                                 "connection closed",
                                                                 "connection error",
                                                                 "closed",
                                                                 "not connected",
                                                                 "eof",
                                                                 "timed out",
                                                                 "timeout"};
    // The markers are compared as they stand, so each must be lower case: "Broken pipe" is found
    // only because the text is folded first.
    std::string text = unicode_lower(error_text);
    return std::ranges::any_of(markers, [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

// An unset or unknown value falls back to Auto instead of failing. Case and outer white space do
// not matter: " Binary " gives Image.
FtpTransferMode parse_ftp_transfer_mode(const std::optional<std::string>& value) {
    if (!value) return FtpTransferMode::Auto;
    std::string text = ascii_lower(trim_unicode_space(*value));
    if (text == "text" || text == "ascii") return FtpTransferMode::Ascii;
    if (text == "image" || text == "binary") return FtpTransferMode::Image;
    return FtpTransferMode::Auto;
}

}  // namespace quillora
