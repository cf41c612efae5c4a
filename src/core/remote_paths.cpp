/*
 * Turns remote path text into the forms the file commands work with: cleaned paths, folder forms,
 * prefixes to create, and names for copies. Most of it rests on the folder form, in which the root
 * is "", so that adding "/" and a name works for the root as for other folders. No function keeps
 * state, and those that take an already cleaned path or a folder form do not clean it again.
 */
#include "core/remote_paths.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace quillora {

namespace {

// Splits at the last ".", wherever it stands.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
    // A leading or final dot counts too: ".bashrc" splits into "" and "bashrc", and "a." has an
    // empty extension rather than none, so its dot survives when the name is put together again.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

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
    // An empty path stays empty because "./" would turn it into the current directory.
    if (path.empty() || path.starts_with('/')) return std::string(path);
    return "./" + std::string(path);
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + name.size() + 1);
    path.append(folder);
    // An empty folder gets the "/" too, so "" and "/" both give "/name".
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
        // For "/a//b" the pieces are "", "a", "" and "b": the first leaves the text at "/", which
        // is not listed, and the others give "/a", "/a/" and "/a/b". A relative path starts from
        // empty text, so it gains no leading "/".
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
    // Stopping here also keeps `end - 1` below from wrapping around. For "/a/b//" the end is 4,
    // the slash before it is at 2, and the name is "b".
    if (end == 0) return std::nullopt;
    const std::size_t slash = cleaned.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(cleaned.substr(begin, end - begin));
}

std::string destination_in_folder(std::string_view folder_form, std::string_view name) {
    std::string destination(folder_form);
    // Added without a look at what is there, so the folder must really be in folder form: "/"
    // would give "//name".
    destination += '/';
    destination.append(name);
    return destination;
}

bool is_inside_own_folder(std::string_view source, std::string_view destination) {
    const std::string folder = remote_folder_form(source);
    // The length test excludes the folder itself and keeps the index below in range; the "/" test
    // keeps "/a/bc" from counting as inside "/a/b".
    return !folder.empty() && destination.size() > folder.size() && destination.starts_with(folder) &&
           destination[folder.size()] == '/';
}

std::string resolve_symlink_target(std::string_view link_path, std::string_view target) {
    std::string joined = clean_remote_path(target);
    if (!joined.starts_with('/')) {
        std::string link = remote_folder_form(link_path);
        const std::size_t slash = link.rfind('/');
        // A link directly below the root, or one without any "/", has "/" as its parent. Link
        // "/a/b/link" with target "../c" becomes "/a/b/../c", then folds to "/a/c".
        const std::string parent = slash == std::string::npos || slash == 0 ? "/" : link.substr(0, slash);
        joined = parent == "/" ? "/" + joined : parent + "/" + joined;
    }
    // These views point into `joined`, which must stay unchanged until the folded path is built.
    std::vector<std::string_view> kept;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // At the root ".." has nothing to remove, so "/../x" gives "/x".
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
    // An index equal to the size is accepted and gives the whole text.
    if (!index || *index > text.size()) return std::nullopt;
    // A UTF-8 continuation byte never starts a character.
    if (*index < text.size() && (static_cast<unsigned char>(text[*index]) & 0xC0) == 0x80) return std::nullopt;
    return text.substr(0, *index);
}

bool has_dot_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Whole components are compared, so "..a" and "a.b" pass.
        std::string_view piece = path.substr(start, end - start);
        if (piece == "." || piece == "..") return true;
        start = end + 1;
    }
    return false;
}

bool is_refused_deletion_path(std::string_view folder_path) {
    return folder_path.empty() || has_dot_component(folder_path);
}

std::string default_duplicate_name(std::string_view name) {
    auto [stem, extension] = split_extension(name);
    if (!extension) return fmt::format("{} - Copy", name);
    return fmt::format("{} - Copy.{}", stem, *extension);
}

std::string numbered_name(std::string_view name, unsigned n) {
    auto [stem, extension] = split_extension(name);
    if (!extension) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}).{}", stem, n, *extension);
}

Status check_copy_into_itself(const std::vector<std::string>& paths, std::string_view target_folder) {
    for (const auto& path : paths) {
        std::string source = clean_remote_path(path);
        std::string source_folder = remote_folder_form(source);
        if (source_folder.empty()) continue;
        auto name = remote_item_name(source_folder);
        // Such a name would make the destination text point somewhere other than it reads, so the
        // prefix test below could not judge it.
        if (!name || *name == "." || *name == "..") continue;
        std::string destination = destination_in_folder(target_folder, *name);
        // Copying "/a" into "/a/b" gives "/a/b/a", which starts with "/a/" and is refused. Copying
        // "/a/b" into "/a" gives "/a/b" itself, which passes.
        if (destination.starts_with(source_folder + "/"))
            return fail(fmt::format("Cannot copy '{}' into its own subdirectory '{}'", source, destination));
    }
    return {};
}

std::string duplicate_destination(std::string_view parent, std::string_view name) {
    // Unlike destination_in_folder, this takes the root as "/" as well as "".
    if (parent.empty() || parent == "/") return fmt::format("/{}", name);
    return fmt::format("{}/{}", parent, name);
}

}  // namespace quillora
