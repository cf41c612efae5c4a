/*
 * Decides which listed names may become path segments and builds paths from them by plain text
 * work, without touching the disk. A download's target folder is normalized once by
 * download_target, and top_level_local_path then joins item names onto it.
 */
#include "core/crawl_paths.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quillora {

bool is_joinable_name(std::string_view name) {
    // The length 3 is given because the literal holds a NUL, which would otherwise end it early.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void warn_unjoinable_name(std::string_view target, std::string_view folder, std::string_view name) {
    log_warn(target, "Skipped an entry of '{}' whose name is not one path segment: {}", sanitize_utf8(folder),
             debug_quoted(sanitize_utf8(name)));
}

// "a\..\b" splits into "a", ".." and "b", so it is true; "a..b" is false.
bool forms_dot_component(std::string_view name) {
    for (;;) {
        const auto cut = name.find('\\');
        const auto part = name.substr(0, cut);
        if (part == "." || part == "..") return true;
        if (cut == std::string_view::npos) return false;
        name.remove_prefix(cut + 1);
    }
}

std::optional<std::string> join_under_root(std::string_view root, std::string_view relative) {
    if (relative.empty()) return std::nullopt;
    // Empty components are refused too, so "a//b", "/a" and "a/" give nothing.
    for (std::string_view rest = relative;;) {
        const auto cut = rest.find('/');
        if (!is_joinable_name(rest.substr(0, cut))) return std::nullopt;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    std::string joined(root);
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += relative;
    return joined;
}

DownloadTarget download_target(std::string_view target_local_dir) {
    std::string text(trim_unicode_space(target_local_dir));
    std::ranges::replace(text, '\\', '/');
    DownloadTarget target;
    // Read before the trailing slashes go, since "/" and an empty text both leave an empty base.
    target.is_root = text == "/";
    while (!text.empty() && text.back() == '/') text.pop_back();
    target.base = std::move(text);
    return target;
}

std::string top_level_local_path(const DownloadTarget& target, std::string_view name) {
    if (!target.base.empty()) return target.base + "/" + std::string(name);
    if (target.is_root) return "/" + std::string(name);
    return std::string(name);
}

}  // namespace quillora
