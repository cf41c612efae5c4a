// The saved-profiles store: each operation is one complete read-modify-write of
// "saved_connections.json" under PROFILE_STORE_LOCK. Nothing is kept in memory between calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "keychain/profile.hpp"

namespace quillora::keychain {

inline constexpr std::string_view kProfilesFileName = "saved_connections.json";

// An absent or blank file is an empty list; a file that does not read as a profile list is moved
// to "<name>.json.bak" (or the next free ".bak.N") and refused.
Result<ProfileList> load_profiles_file(const std::filesystem::path& path);

Result<ProfileList> list_profiles();
Result<SavedConnectionProfile> save_profile(SavedConnectionProfile profile, const std::optional<std::string>& secret);
Result<std::uint64_t> rename_profile_group(std::string_view old_name, std::string_view new_name);
Result<SavedConnectionProfile> rename_profile(std::string_view id, std::string_view new_name);
Status delete_profile(std::string_view id);
Result<std::uint64_t> import_profiles(ProfileList profiles, bool replace_existing);

}  // namespace quillora::keychain
