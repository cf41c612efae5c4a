/*
 * Ends external edits and removes their staged files. An edit lives in two maps of AppState, one
 * for its watch and one for its record, each with its own lock; the two locks are never held
 * together here. Stopping many edits comes down to stopping each by id.
 */
#include "sftp/external_edit_store.hpp"

#include <vector>

#include "platform/folders.hpp"

namespace quillora {

namespace fs = std::filesystem;

fs::path external_edit_staging_root() { return platform::temp_dir() / "quillora_ext_edits"; }

void stop_external_edit(AppState& state, const std::string& id) {
    // Moved out under the lock so that the watcher's teardown and the disk work below run without
    // holding it. An unknown id leaves both pointers null and nothing happens.
    std::shared_ptr<ExternalEditWatch> watch;
    {
        std::lock_guard guard(state.external_edit_watchers.lock);
        auto it = state.external_edit_watchers.value.find(id);
        if (it != state.external_edit_watchers.value.end()) {
            watch = std::move(it->second);
            state.external_edit_watchers.value.erase(it);
        }
    }
    std::shared_ptr<ExternalEditRecord> record;
    {
        std::unique_lock guard(state.external_edits.lock);
        auto it = state.external_edits.value.find(id);
        if (it != state.external_edits.value.end()) {
            record = std::move(it->second);
            state.external_edits.value.erase(it);
        }
    }
    if (watch) {
        // The flag drops before the watcher goes, so code sharing it can already see the stop.
        watch->running->store(false);
        watch->watcher.reset();
        // The edit folder holds only the staged copy; the session folder goes once it is empty.
        std::error_code ec;
        fs::path edit_dir = watch->local_path.parent_path();
        fs::remove_all(edit_dir, ec);
        fs::remove(edit_dir.parent_path(), ec);
    }
}

void stop_external_edits(AppState& state, const std::optional<std::string>& session_id) {
    // Ids are collected first because stop_external_edit locks the same map exclusively and erases
    // from it.
    std::vector<std::string> ids;
    {
        std::shared_lock guard(state.external_edits.lock);
        for (const auto& [id, record] : state.external_edits.value)
            if (!session_id || record->session_id == *session_id) ids.push_back(id);
    }
    for (const auto& id : ids) stop_external_edit(state, id);
    if (!session_id) {
        std::error_code ec;
        fs::remove(external_edit_staging_root(), ec);  // only succeeds when empty
    }
}

}  // namespace quillora
