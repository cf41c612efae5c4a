/*
 * Keeps external edits in two maps of AppState, the records callers see and the live watches, each
 * under its own lock and joined by the edit's id. Inserting stores the record first and the watch
 * second. Stopping goes the other way: it takes the watch out, settles what happens to the staged
 * copy, and erases the record last. Lookups hand out copies, so a record a caller holds does not
 * follow later status changes.
 */
#include "watch/external_edit_store.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "platform/file_watcher.hpp"
#include "platform/folders.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "app_lib::commands::external_edit";

// Whether the staged copy holds work the server does not have yet. The flags are read before the
// record: a failing upload stores "error" before it clears `uploading`, so a failure that ends
// meanwhile is seen in one or the other.
bool has_unsynced_changes(AppState& state, const ExternalEditWatch& watch) {
    if (watch.sync->change_pending.load() || watch.sync->uploading.load()) return true;
    std::shared_lock guard(state.external_edits.lock);
    auto it = state.external_edits.value.find(watch.id);
    // With the record already gone this is false, so then just the two flags above can keep the
    // staged copy.
    return it != state.external_edits.value.end() && it->second->status == "error";
}

void delete_staged_files(const ExternalEditWatch& watch) {
    std::error_code ignored;
    fs::remove(watch.local_path, ignored);
    const fs::path edit_dir = watch.local_path.parent_path();
    // A folder with the prefix that new_external_edit_id gives is removed with all it holds,
    // including files an editor left beside the copy. Any other folder goes only when empty, as it
    // may hold something else.
    if (edit_dir.filename().string().starts_with("ext-"))
        fs::remove_all(edit_dir, ignored);
    else
        fs::remove(edit_dir, ignored);
    fs::remove(edit_dir.parent_path(), ignored);  // only when empty
}
}  // namespace

// Both are defined here because the header merely declares FileWatcher, and destroying the
// unique_ptr to it needs the complete type.
ExternalEditWatch::ExternalEditWatch() = default;
ExternalEditWatch::~ExternalEditWatch() = default;

fs::path external_edit_staging_root() { return platform::temp_dir() / "quillora_ext_edits"; }

// Works byte by byte, which leaves UTF-8 letters whole because the dropped characters are all
// ASCII. "../a:b" loses "/" and ":" to become "..ab", then "ab"; ".." ends up empty and gives the
// fallback. Different names can give the same result, as "a:b" and "ab" do.
std::string sanitize_path_component(std::string_view name, std::string_view fallback) {
    std::string kept;
    for (char c : name)
        if (std::string_view("\"\\|*/:<>?").find(c) == std::string_view::npos && c != '\0') kept.push_back(c);
    std::string_view text = trim_unicode_space(kept);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return std::string(text.empty() ? fallback : text);
}

std::string new_external_edit_id() { return "ext-" + new_uuid_v4().substr(0, 8); }

Result<fs::path> external_edit_staging_dir(const std::string& session_id) {
    const fs::path root = external_edit_staging_root();
    const fs::path session_dir = root / sanitize_path_component(session_id, "session");
    // The root comes first because the session folder is made inside it; the first failure ends
    // the loop.
    for (const fs::path& dir : {root, session_dir})
        if (auto made = platform::ensure_private_dir(dir); !made)
            return fail(fmt::format("Failed to create staging directory: {}", made.error()));
    return session_dir;
}

// The record and the watch must carry the same id, since stop_external_edit finds both by one id.
void insert_external_edit(AppState& state, ExternalEditRecord record, std::shared_ptr<ExternalEditWatch> watch) {
    // Declared before the guard below, so it is destroyed after that lock is released: an earlier
    // watch under this id ends outside the lock.
    std::shared_ptr<ExternalEditWatch> replaced;
    {
        std::unique_lock guard(state.external_edits.lock);
        const std::string id = record.id;  // the right side of "=" is evaluated first
        state.external_edits.value[id] = std::make_shared<ExternalEditRecord>(std::move(record));
    }
    std::lock_guard guard(state.external_edit_watchers.lock);
    auto& slot = state.external_edit_watchers.value[watch->id];
    replaced = std::move(slot);
    slot = std::move(watch);
}

std::optional<ExternalEditRecord> get_external_edit(AppState& state, const std::string& id) {
    std::shared_lock guard(state.external_edits.lock);
    auto it = state.external_edits.value.find(id);
    if (it == state.external_edits.value.end()) return std::nullopt;
    return *it->second;
}

std::vector<ExternalEditRecord> list_external_edits(AppState& state, const std::optional<std::string>& session_id) {
    std::vector<ExternalEditRecord> records;
    std::shared_lock guard(state.external_edits.lock);
    for (const auto& [id, record] : state.external_edits.value)
        if (!session_id || record->session_id == *session_id) records.push_back(*record);
    return records;
}

// The error is overwritten each time, so passing none clears an old one, while passing no
// synced_at keeps the last time. An unknown id is ignored, so a late report cannot bring back a
// stopped edit.
void update_external_edit_status(AppState& state, const std::string& id, std::string status,
                                 std::optional<std::string> error, std::optional<std::uint64_t> synced_at) {
    std::unique_lock guard(state.external_edits.lock);
    auto it = state.external_edits.value.find(id);
    if (it == state.external_edits.value.end()) return;
    it->second->status = std::move(status);
    it->second->error = std::move(error);
    if (synced_at) it->second->last_synced_at = *synced_at;
}

std::optional<ExternalEditRecord> stop_external_edit(AppState& state, const std::string& id) {
    std::shared_ptr<ExternalEditWatch> watch;
    {
        std::lock_guard guard(state.external_edit_watchers.lock);
        auto it = state.external_edit_watchers.value.find(id);
        if (it != state.external_edit_watchers.value.end()) {
            // Taking the watch out under the lock means that of two concurrent stops just one gets
            // it and handles the files.
            watch = std::move(it->second);
            state.external_edit_watchers.value.erase(it);
            // The flag is shared, so other holders still see the stop once the watch itself is
            // gone.
            watch->running->store(false);
        }
    }
    if (watch) {
        // Asked between the two locks, which are never held together.
        const bool unsynced = has_unsynced_changes(state, *watch);
        std::lock_guard guard(state.external_edit_watchers.lock);
        // A disconnect or the exit must never lose what the user saved.
        if (unsynced)
            log_warn(kTarget, "[external-edit] Kept '{}': its changes have not reached the server",
                     to_display_path(watch->local_path));
        else
            delete_staged_files(*watch);
        watch.reset();
    }
    std::unique_lock guard(state.external_edits.lock);
    auto it = state.external_edits.value.find(id);
    if (it == state.external_edits.value.end()) return std::nullopt;
    ExternalEditRecord record = std::move(*it->second);
    state.external_edits.value.erase(it);
    return record;
}

void stop_external_edits(AppState& state, const std::optional<std::string>& session_id) {
    std::vector<std::string> ids;
    // The ids are collected first because each stop takes the record lock exclusively and erases
    // from the map being listed. An edit inserted after this is not stopped.
    for (const auto& record : list_external_edits(state, session_id)) ids.push_back(record.id);
    for (const auto& id : ids) stop_external_edit(state, id);
    if (!session_id) {
        std::error_code ignored;
        fs::remove(external_edit_staging_root(), ignored);  // only when empty
    }
}

}  // namespace quillora
