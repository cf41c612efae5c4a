// Per-user folders of the application.
#pragma once
#include <filesystem>
#include <optional>

namespace quillora::platform {

inline constexpr const char* kAppIdentifier = "com.quillora.desktop";

// Replaces the per-user data folder (tests and the headless runner).
void set_data_dir_override(std::filesystem::path dir);

// $XDG_DATA_HOME/com.quillora.desktop (default ~/.local/share/...): known hosts, profiles, vault.
std::filesystem::path data_dir();
std::filesystem::path log_dir();

// The user's home folder, when known.
std::optional<std::filesystem::path> home_dir();

// A private folder (mode 0700, owned by us) for staging files, relays and downloads in progress.
std::filesystem::path temp_dir();

}  // namespace quillora::platform
