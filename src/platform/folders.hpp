// Per-user folders of the application.
#pragma once
#include <filesystem>
#include <optional>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace quillora::platform {

inline constexpr const char* kAppIdentifier = "com.quillora.desktop";

// Replaces the per-user data folder (tests and the headless runner).
void set_data_dir_override(std::filesystem::path dir);

// $XDG_DATA_HOME/com.quillora.desktop (default ~/.local/share/...): known hosts, profiles, vault.
std::filesystem::path data_dir();
std::filesystem::path log_dir();

// data_dir(), created with its missing parents (each 0700) when its metadata cannot be read; or
// "Failed to create app data directory: {}".
Result<std::filesystem::path> ensure_data_dir();

// The user's home folder, when known (kept beside the app's folders for their callers).
using quillora::home_dir;

// The folder of the running program: the parts it loads into other processes sit beside it.
std::filesystem::path executable_dir();

// A private folder (mode 0700, owned by us) for staging files, relays and downloads in progress.
std::filesystem::path temp_dir();

// Creates the folder (0700) when missing, and answers whether it is a real folder of ours that
// nobody else can reach; an existing one open to others is closed to them. The failure says why.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quillora::platform
