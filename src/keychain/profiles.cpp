/*
 * Keeps the list of saved connections in one JSON file, reading it afresh for each operation. An
 * operation takes the store lock, resolves the path, loads the list, changes it in memory and
 * writes the whole list back; listing stops after the load. Secrets do not enter the file: saving
 * and deleting a profile pass them to the credential store under the profile's id. Most changes
 * run through modify_list, while import has its own sequence because it may skip the load.
 */
#include "keychain/profiles.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_files.hpp"
#include "core/text.hpp"
#include "keychain/credentials.hpp"
#include "keychain/store_files.hpp"

namespace quillora::keychain {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::keychain::profiles";

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Result<fs::path> profiles_path() { return profiles_data_dir(kProfilesFileName); }

Status store_list(const fs::path& path, const ProfileList& profiles) {
    return write_file_atomically(path, write_profile_list(profiles));
}

// Steps shared by the list operations: resolve, load, change, write. The caller holds the lock.
template <class Change>
auto modify_list(Change change) -> decltype(change(std::declval<ProfileList&>())) {
    auto path = profiles_path();
    if (!path) return fail(path.error());
    auto profiles = load_profiles_file(*path);
    if (!profiles) return fail(profiles.error());
    // The change edits the loaded list in place. If it fails, the file is left as it was; if it
    // succeeds, the file is rewritten even when nothing differs.
    auto answer = change(*profiles);
    if (!answer) return answer;
    if (auto written = store_list(*path, *profiles); !written) return fail(written.error());
    return answer;
}

// The pointer goes into the vector, so it is good only until the list grows or shrinks.
SavedConnectionProfile* find_first(ProfileList& profiles, std::string_view id) {
    for (auto& p : profiles)
        if (p.id == id) return &p;
    return nullptr;
}

// A known id keeps its place in the list and is replaced whole, with no merging of old fields; a
// new id goes to the end.
void put(ProfileList& profiles, SavedConnectionProfile profile) {
    if (auto* existing = find_first(profiles, profile.id))
        *existing = std::move(profile);
    else
        profiles.push_back(std::move(profile));
}

}  // namespace

// Takes no lock itself: the mutex is not recursive and the operations here already hold it when
// they call.
Result<ProfileList> load_profiles_file(const fs::path& path) {
    if (!metadata_readable(path)) return ProfileList{};
    auto text = read_utf8_file(path);
    if (!text) return fail(fmt::format("Failed to read profiles file: {}", text.error()));
    // The parser would refuse blank text as an unexpected end, and the file would be moved aside
    // as corrupt.
    if (blank(*text)) return ProfileList{};
    auto profiles = read_profile_list(*text);
    if (profiles) return profiles;

    // An earlier backup is kept too: the copy goes to the next free name.
    auto backup = move_aside(path);
    log_error(kTarget, "Failed to parse profiles file '{}': {}. Backing up corrupt file to '{}'", to_display_path(path),
              profiles.error(), backup ? to_display_path(*backup) : "(not moved: " + backup.error() + ")");
    // Failing, rather than returning an empty list, stops modify_list before it writes. Once the
    // file has been moved, the next load finds none and starts empty.
    return fail(fmt::format("Corrupt profiles file '{}': {}", to_display_path(path), profiles.error()));
}

// Even listing needs the lock, because loading can move a corrupt file aside.
Result<ProfileList> list_profiles() {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    auto path = profiles_path();
    if (!path) return fail(path.error());
    return load_profiles_file(*path);
}

Result<SavedConnectionProfile> save_profile(SavedConnectionProfile profile, const std::optional<std::string>& secret) {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    return modify_list([&](ProfileList& profiles) -> Result<SavedConnectionProfile> {
        // Three cases: a secret with content is stored untrimmed, a blank one removes the stored
        // secret, and an absent one leaves both the credential store and the caller's flag alone.
        if (secret && !blank(*secret)) {
            // Stored before the list is written, so a failure here leaves the file without a flag
            // for a secret that was not saved.
            if (auto stored = keychain_store_secret(profile.id, *secret); !stored) return fail(stored.error());
            profile.has_saved_secret = true;
        } else if (secret) {
            profile.has_saved_secret = false;
            (void)keychain_delete_secret(profile.id);
        }
        if (profile.created_at == 0) profile.created_at = now_seconds();
        // Passed as a copy, because the completed profile is still needed as the answer.
        put(profiles, profile);
        return profile;
    });
}

Result<std::uint64_t> rename_profile_group(std::string_view old_name, std::string_view new_name) {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    return modify_list([&](ProfileList& profiles) -> Result<std::uint64_t> {
        // A blank new name takes the profiles out of their group, and " Prod " becomes "Prod". The
        // old name is compared exactly as given, and a profile without a group does not match even
        // an empty one.
        std::string_view trimmed = trim_unicode_space(new_name);
        std::optional<std::string> group;
        if (!trimmed.empty()) group = std::string(trimmed);
        std::uint64_t changed = 0;
        for (auto& p : profiles)
            if (p.group && *p.group == old_name) {
                p.group = group;
                ++changed;
            }
        return changed;
    });
}

Result<SavedConnectionProfile> rename_profile(std::string_view id, std::string_view new_name) {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    return modify_list([&](ProfileList& profiles) -> Result<SavedConnectionProfile> {
        auto* p = find_first(profiles, id);
        if (!p) return fail(fmt::format("Profile not found: {}", id));
        p->name = std::string(trim_unicode_space(new_name));
        return *p;
    });
}

Status delete_profile(std::string_view id) {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    // The secret goes first, so it is gone even when the list cannot be read.
    (void)keychain_delete_secret(id);
    return modify_list([&](ProfileList& profiles) -> Status {
        // Removes every entry with this id. Matching none still succeeds, so deleting twice is no
        // error.
        std::erase_if(profiles, [&](const SavedConnectionProfile& p) { return p.id == id; });
        return {};
    });
}

Result<std::uint64_t> import_profiles(ProfileList incoming, bool replace_existing) {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    auto path = profiles_path();
    if (!path) return fail(path.error());
    ProfileList profiles;
    // When replacing, the old file is not read, so a corrupt one cannot block the import.
    if (!replace_existing) {
        auto loaded = load_profiles_file(*path);
        if (!loaded) return fail(loaded.error());
        profiles = std::move(*loaded);
    }
    const std::uint64_t now = now_seconds();
    std::uint64_t taken = 0;
    for (auto& p : incoming) {
        // Entries without an id or host are skipped and left out of the count. If an id occurs
        // twice in the import, the later entry wins and both are counted.
        if (blank(p.id) || blank(p.host)) continue;
        if (p.created_at == 0) p.created_at = now;
        if (blank(p.name)) p.name = p.username + "@" + p.host;
        put(profiles, std::move(p));
        ++taken;
    }
    if (auto written = store_list(*path, profiles); !written) return fail(written.error());
    return taken;
}

}  // namespace quillora::keychain
