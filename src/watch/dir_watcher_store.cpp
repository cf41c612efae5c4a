#include "watch/dir_watcher_store.hpp"

namespace quillora {

std::shared_ptr<DirWatcherStatus> remove_dir_watcher(AppState& state, const std::string& id) {
    std::shared_ptr<DirWatcherHandle> handle;
    {
        std::lock_guard guard(state.dir_watcher_handles.lock);
        auto it = state.dir_watcher_handles.value.find(id);
        if (it != state.dir_watcher_handles.value.end()) {
            handle = std::move(it->second);
            state.dir_watcher_handles.value.erase(it);
        }
    }
    if (handle) handle->running->store(false);
    std::unique_lock guard(state.dir_watchers.lock);
    auto it = state.dir_watchers.value.find(id);
    if (it == state.dir_watchers.value.end()) return nullptr;
    auto record = std::move(it->second);
    state.dir_watchers.value.erase(it);
    return record;
}

void stop_dir_watchers(AppState& state, const std::optional<std::string>& session_id) {
    std::vector<std::string> ids;
    {
        std::shared_lock guard(state.dir_watchers.lock);
        for (const auto& [id, record] : state.dir_watchers.value)
            if (!session_id || record->session_id == *session_id) ids.push_back(id);
    }
    for (const auto& id : ids) remove_dir_watcher(state, id);
}

}  // namespace quillora
