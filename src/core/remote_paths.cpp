#include "core/remote_paths.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quillora {

std::string clean_remote_path(std::string_view path) {
    std::string cleaned(trim_unicode_space(path));
    std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
    return cleaned;
}

std::string remote_folder_form(std::string_view path) {
    std::string folder = clean_remote_path(path);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string command_operand(std::string_view path) {
    if (path.empty() || path.starts_with('/')) return std::string(path);
    return "./" + std::string(path);
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + name.size() + 1);
    path.append(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name);
    return path;
}

std::vector<std::string> remote_dir_prefixes(std::string_view folder_form) {
    std::vector<std::string> prefixes;
    std::string text = folder_form.starts_with('/') ? "/" : "";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = folder_form.find('/', start);
        const std::string_view piece =
            folder_form.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!text.empty() && text.back() != '/') text += '/';
        text.append(piece);
        if (text != "/") prefixes.push_back(text);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return prefixes;
}

std::optional<std::string> remote_item_name(std::string_view cleaned) {
    std::size_t end = cleaned.size();
    while (end > 0 && cleaned[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const std::size_t slash = cleaned.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(cleaned.substr(begin, end - begin));
}

std::string destination_in_folder(std::string_view folder_form, std::string_view name) {
    std::string destination(folder_form);
    destination += '/';
    destination.append(name);
    return destination;
}

bool is_inside_own_folder(std::string_view source, std::string_view destination) {
    const std::string folder = remote_folder_form(source);
    return !folder.empty() && destination.size() > folder.size() && destination.starts_with(folder) &&
           destination[folder.size()] == '/';
}

std::string resolve_symlink_target(std::string_view link_path, std::string_view target) {
    std::string joined = clean_remote_path(target);
    if (!joined.starts_with('/')) {
        std::string link = remote_folder_form(link_path);
        const std::size_t slash = link.rfind('/');
        const std::string parent = slash == std::string::npos || slash == 0 ? "/" : link.substr(0, slash);
        joined = parent == "/" ? "/" + joined : parent + "/" + joined;
    }
    std::vector<std::string_view> kept;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string folded;
    for (const auto segment : kept) {
        folded += '/';
        folded.append(segment);
    }
    return folded.empty() ? "/" : folded;
}

std::optional<std::string_view> slice_before_match(std::string_view text, std::optional<std::size_t> index) {
    if (!index || *index > text.size()) return std::nullopt;
    // A UTF-8 continuation byte never starts a character.
    if (*index < text.size() && (static_cast<unsigned char>(text[*index]) & 0xC0) == 0x80) return std::nullopt;
    return text.substr(0, *index);
}

}  // namespace quillora
