// Pure rules on remote path texts shared by the remote file commands. Remote paths always use "/";
// these never ask the server anything.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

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

// Whether a component of the path is "." or "..": such a path names another item than its text says.
bool has_dot_component(std::string_view path);

// Whether the folder command refuses this cleaned folder path before any request: empty (the
// root), or with a "." or ".." component, which would name some other folder than the text shows.
bool is_refused_deletion_path(std::string_view folder_path);

// "a.tar.gz" gives "a.tar - Copy.gz", "site" gives "site - Copy", ".bashrc" gives " - Copy.bashrc".
std::string default_duplicate_name(std::string_view name);
// The n-th choice of a name already taken: " (n)" before the extension, "a - Copy (2).gz".
std::string numbered_name(std::string_view name, unsigned n);

// Refuses a list that would copy a folder into itself or below itself, before anything is
// copied: "Cannot copy '{}' into its own subdirectory '{}'".
Status check_copy_into_itself(const std::vector<std::string>& paths, std::string_view target_folder);

// The path of a duplicate named `name` beside an item whose parent folder is `parent`.
std::string duplicate_destination(std::string_view parent, std::string_view name);

// A link's target joined with the link's folder and folded into an absolute path without ".",
// ".." or empty segments.
std::string resolve_symlink_target(std::string_view link_path, std::string_view target);

// The text before `index`, or none when no index is given or it splits a UTF-8 character.
std::optional<std::string_view> slice_before_match(std::string_view text, std::optional<std::size_t> index);

}  // namespace quillora
