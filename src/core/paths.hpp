// Local path conversion between the interface's form and the native one, and small path rules.
// The Windows rules are kept as pure functions (the interface's paths may come from Windows
// profiles); the Linux rule is what the local commands use here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace quillora {

// The refusal of a local path holding a NUL, which the system would read only up to it.
inline constexpr const char* kNulInLocalPath = "Invalid local path: contains a NUL character";

// The user's home folder: $HOME when absolute, else the password database's entry; none when unknown.
std::optional<std::filesystem::path> home_dir();

// Linux: trim Unicode white space; empty gives default_local_path(); "~" and "~/..." expand to the
// home folder; everything else unchanged ("/" is the separator, "\" an ordinary character), except
// components shown with U+FFFD, which resolve as resolve_local_path does (as written when ambiguous).
std::filesystem::path normalize_local_path(std::string_view interface_path);

// Linux: names that are not valid UTF-8 reach the interface with U+FFFD in place of their bytes and
// come back that way. Each component holding U+FFFD is matched against the real names of its folder:
// one match stands for it, none keeps it as written, more than one is refused, so an operation never
// reaches another item than the one the user picked. A `New` last component is a name to create and
// is kept as written.
enum class LastComponent { Existing, New };
bool has_shown_replacement(std::string_view interface_path);
Result<std::filesystem::path> resolve_local_path(std::string_view interface_path,
                                                 LastComponent last = LastComponent::Existing);

// Linux: the path's text, invalid UTF-8 replaced by U+FFFD.
std::string to_display_path(const std::filesystem::path& native);

// The home folder in interface form, or "/" when unknown.
std::string default_local_path();

// The Windows rules, as pure functions of their inputs.
std::string normalize_local_path_windows(std::string_view interface_path, const std::optional<std::string>& home);
std::string to_display_path_windows(std::string_view native);
std::string default_local_path_windows(const std::optional<std::string>& home);

// The folders to create so that all given folders exist: no duplicates, no ancestors, byte order.
// Only "/" separates here; the Windows form also reads "\" as a separator.
std::vector<std::string> dedupe_dir_list(const std::vector<std::string>& paths);
std::vector<std::string> dedupe_dir_list_windows(const std::vector<std::string>& paths);

// Whether copying or moving the folder `source` into `target_dir` (as `destination`) would put
// the folder inside itself: by components as written, then on canonical paths.
bool is_within_path(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                    const std::filesystem::path& destination);

// Creates the folder and its missing parents, each new one 0700: the app's own folders hold host
// names, user names and secrets. Folders that exist keep their mode.
std::error_code create_private_directories(const std::filesystem::path& dir);

// The FTP permission command line "SITE CHMOD 755 /path", or the refusal text.
Result<std::string> validate_remote_path(std::string_view remote_path, std::uint32_t mode);

}  // namespace quillora
