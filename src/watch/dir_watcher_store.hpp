// Directory watcher records and their two maps in AppState.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/json.hpp"

namespace quillora {

struct DirWatcherStatus {
    std::string id;
    std::string session_id;
    std::string local_dir;
    std::string remote_dir;
    bool enabled = true;
    std::vector<std::string> ignore_patterns;
    std::optional<std::uint64_t> last_sync_time;
    std::optional<std::string> last_synced_file;
    std::string status = "watching";
    std::optional<std::string> error;
    std::uint64_t files_uploaded = 0;
};
BOOST_DESCRIBE_STRUCT(DirWatcherStatus, (),
                      (id, session_id, local_dir, remote_dir, enabled, ignore_patterns, last_sync_time,
                       last_synced_file, status, error, files_uploaded))

// The live part of a running watcher; its synchronisation task stops once `running` is false.
struct DirWatcherHandle {
    std::string id;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

// Removes the live watch (stopping its task) and the record; the removed record, or nothing.
std::shared_ptr<DirWatcherStatus> remove_dir_watcher(AppState& state, const std::string& id);

// Removes the watchers of one session, or all of them.
void stop_dir_watchers(AppState& state, const std::optional<std::string>& session_id);

}  // namespace quillora
