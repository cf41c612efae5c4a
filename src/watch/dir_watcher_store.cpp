/*
 * Keeps watcher records and live handles in two maps of AppState, joined by the watcher's id. A
 * running watcher has an entry in both; a paused one has its record alone. Callers of the lookups
 * get copies, so changes have to go through the functions here, which apply them under the write
 * lock. Handles are taken out of their map under its lock and stopped after it is released.
 */
#include "watch/dir_watcher_store.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/uuid.hpp"
#include "watch/unix_time.hpp"

namespace quillora {

namespace {

// Takes null, so callers can pass whatever they found. It only lowers the flag and does not wait:
// the task ends when it next looks.
void stop_handle(const std::shared_ptr<DirWatcherHandle>& handle) {
    if (handle) handle->running->store(false);
}

// Applies `change` to the stored record under the write lock; false when there is none.
template <class Change>
bool change_record(AppState& state, const std::string& id, Change change) {
    // Held while `change` runs, so `change` must not take this lock again.
    std::unique_lock guard(state.dir_watchers.lock);
    auto it = state.dir_watchers.value.find(id);
    if (it == state.dir_watchers.value.end()) return false;
    change(*it->second);
    return true;
}

}  // namespace

// The first 8 characters of a UUID are the digits before its first hyphen: "3f2a9c1e-..." gives
// "watch-3f2a9c1e".
std::string new_dir_watcher_id() { return "watch-" + new_uuid_v4().substr(0, 8); }

void insert_dir_watcher(AppState& state, DirWatcherStatus record, std::shared_ptr<DirWatcherHandle> handle) {
    {
        std::unique_lock guard(state.dir_watchers.lock);
        // Copied first because the right side of an assignment is evaluated before the left: by
        // the time the key was read, record.id would have been moved away.
        const std::string id = record.id;
        state.dir_watchers.value[id] = std::make_shared<DirWatcherStatus>(std::move(record));
    }
    std::shared_ptr<DirWatcherHandle> replaced;
    {
        std::lock_guard guard(state.dir_watcher_handles.lock);
        // The slot is looked up before the handle is moved into it, as the key is read through the
        // handle.
        auto& slot = state.dir_watcher_handles.value[handle->id];
        replaced = std::exchange(slot, std::move(handle));
    }
    stop_handle(replaced);
}

std::optional<DirWatcherStatus> get_dir_watcher(AppState& state, const std::string& id) {
    std::shared_lock guard(state.dir_watchers.lock);
    auto it = state.dir_watchers.value.find(id);
    if (it == state.dir_watchers.value.end()) return std::nullopt;
    return *it->second;
}

std::vector<DirWatcherStatus> list_dir_watchers(AppState& state, const std::optional<std::string>& session_id) {
    std::vector<DirWatcherStatus> records;
    std::shared_lock guard(state.dir_watchers.lock);
    for (const auto& [id, record] : state.dir_watchers.value)
        if (!session_id || record->session_id == *session_id) records.push_back(*record);
    return records;
}

std::shared_ptr<DirWatcherStatus> remove_dir_watcher(AppState& state, const std::string& id) {
    // The record goes first: a resume that finds no record installs no handle, and one that found
    // it holds the handles' lock until its handle is in, so the removal below stops it.
    std::shared_ptr<DirWatcherStatus> record;
    {
        std::unique_lock guard(state.dir_watchers.lock);
        if (auto it = state.dir_watchers.value.find(id); it != state.dir_watchers.value.end()) {
            record = std::move(it->second);
            state.dir_watchers.value.erase(it);
        }
    }
    std::shared_ptr<DirWatcherHandle> handle;
    {
        std::lock_guard guard(state.dir_watcher_handles.lock);
        if (auto it = state.dir_watcher_handles.value.find(id); it != state.dir_watcher_handles.value.end()) {
            // Moved out rather than just erased, so the task can still be told to stop once the
            // lock is gone.
            handle = std::move(it->second);
            state.dir_watcher_handles.value.erase(it);
        }
    }
    stop_handle(handle);
    return record;
}

std::optional<DirWatcherStatus> set_dir_watcher_enabled(AppState& state, const std::string& id,
                                                        std::shared_ptr<DirWatcherHandle> resumed) {
    const bool enabled = resumed != nullptr;
    std::optional<DirWatcherStatus> after;
    std::shared_ptr<DirWatcherHandle> previous;
    {
        // Held across both the record's change and the handle swap, so two toggles of one watcher
        // cannot interleave and leave "paused" beside a live handle.
        std::lock_guard handles(state.dir_watcher_handles.lock);
        change_record(state, id, [&](DirWatcherStatus& record) {
            record.enabled = enabled;
            record.status = enabled ? "watching" : "paused";
            after = record;
        });
        // The old handle goes in either direction: a pause leaves the slot empty, a resume refills
        // it below.
        auto& map = state.dir_watcher_handles.value;
        if (auto it = map.find(id); it != map.end()) {
            previous = std::move(it->second);
            map.erase(it);
        }
        if (after && resumed) map[id] = resumed;
    }
    stop_handle(previous);
    // The resumed watch's task was already spawned by the caller, so with no record to belong to
    // it has to be stopped here.
    if (!after) stop_handle(resumed);
    return after;
}

void record_dir_watcher_upload(AppState& state, const std::string& id, const std::string& file_name) {
    const std::uint64_t now = current_unix_time();
    change_record(state, id, [&](DirWatcherStatus& record) {
        ++record.files_uploaded;
        record.last_synced_file = file_name;
        record.last_sync_time = now;
        // A success clears the text of an earlier failure; a failure, in turn, leaves the count
        // and the last synced file alone.
        record.error.reset();
        if (record.enabled) record.status = "watching";  // an upload that ends after a pause keeps "paused"
    });
}

void record_dir_watcher_error(AppState& state, const std::string& id, const std::string& error) {
    change_record(state, id, [&](DirWatcherStatus& record) {
        record.error = error;
        if (record.enabled) record.status = "error";
    });
}

void stop_dir_watchers(AppState& state, const std::optional<std::string>& session_id) {
    std::vector<std::string> ids;
    {
        // Ids are gathered first because remove_dir_watcher takes this same lock for writing and
        // would deadlock inside the loop. An id removed in between is harmless: its removal finds
        // nothing.
        std::shared_lock guard(state.dir_watchers.lock);
        for (const auto& [id, record] : state.dir_watchers.value)
            if (!session_id || record->session_id == *session_id) ids.push_back(id);
    }
    for (const auto& id : ids) remove_dir_watcher(state, id);
}

}  // namespace quillora
