// The rules for what an update download is given and finds on disk: acceptable addresses, folder
// and file names made from a version and an address, old update folders, the installer of a package.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/settings.hpp"

namespace quillora {

inline constexpr std::string_view kUpdateDirPrefix = "quillora-update-v";

// The trimmed address when it is an https address without credentials on an allowed host; else
// the reason, as the user sees it.
Result<std::string> check_update_url(std::string_view text, const UpdateSettings& settings);

// Exact (ASCII case-insensitive) match of an allowed host, or a proper sub-domain of the domain.
bool is_allowed_update_host(std::string_view host, const UpdateSettings& settings);

// The offered version as shown: trimmed, then every leading "v" or "V" removed.
std::string clean_offered_version(std::string_view version);

// A version fit for a folder name: trimmed, leading "v"s dropped, only [A-Za-z0-9._-], no empty
// dot-separated pieces; "latest" when nothing is left. Never empty.
std::string sanitize_update_version(std::string_view text);

// The package's file name: the address's last piece when it has a package ending, else
// "Quillora-Linux-v{version}.tar.gz".
std::string update_file_name(std::string_view address, std::string_view version);

// Removes every real folder named like an update folder in `temp_dir` except `current_name`.
// Never fails: what cannot be read or removed stays.
void remove_stale_update_dirs(const std::filesystem::path& temp_dir, std::string_view current_name);

// The installer of an unpacked package: a file with an installer ending, every one of a level
// before anything in its sub-folders (links followed, each folder searched once).
std::optional<std::filesystem::path> find_installer(const std::filesystem::path& folder);

}  // namespace quillora
