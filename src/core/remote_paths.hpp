// Pure rules on remote path texts shared by the remote file commands. Remote paths always use "/";
// these never ask the server anything.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// White space trimmed at both ends, every "\" turned into "/". "//" is kept as it is.
std::string clean_remote_path(std::string_view path);
// clean_remote_path without any trailing "/": never "/" itself, the root gives "".
std::string remote_folder_form(std::string_view path);

// A path as an operand of a server command: one that does not begin with "/" gets "./" in front,
// so no program reads a leading "-" as an option and cd never searches CDPATH. "" stays "".
std::string command_operand(std::string_view path);

// A folder entry's path: folder + name, with one "/" between them.
std::string join_remote_path(std::string_view folder, std::string_view name);

// The prefixes a folder is made from, parent first, in the order they are created: /a//b gives
// /a, /a/ and /a/b; a/b gives a and a/b. The root itself is never one of them.
std::vector<std::string> remote_dir_prefixes(std::string_view folder_form);

// The last non-empty piece of a cleaned path; none for "" or a path of "/" only.
std::optional<std::string> remote_item_name(std::string_view cleaned);
// Where an item named `name` lands in a folder (its folder form); "" means the root.
std::string destination_in_folder(std::string_view folder_form, std::string_view name);
// Whether `destination` lies inside the folder `source` names: a plain text test, no links.
bool is_inside_own_folder(std::string_view source, std::string_view destination);

// A link's target joined with the link's folder and folded into an absolute path without ".",
// ".." or empty segments.
std::string resolve_symlink_target(std::string_view link_path, std::string_view target);

// The text before `index`, or none when no index is given or it splits a UTF-8 character.
std::optional<std::string_view> slice_before_match(std::string_view text, std::optional<std::size_t> index);

}  // namespace quillora
