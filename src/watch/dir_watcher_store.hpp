// Directory watcher records and their two maps in AppState. Each operation holds one lock for one
// map operation; the only place that holds both (handles, then records) is set_dir_watcher_enabled,
// and nothing takes them in the other order.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sinks.hpp"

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

// One step of one file's upload, as the interface is told it.
struct DirWatcherEvent {
    std::string watcher_id;
    std::string session_id;
    std::string filename;
    std::string relative_path;
    std::string remote_path;
    std::string status;  // "syncing", "uploaded" or "error"
    std::optional<std::string> error;
    std::uint64_t timestamp = 0;
};
BOOST_DESCRIBE_STRUCT(DirWatcherEvent, (),
                      (watcher_id, session_id, filename, relative_path, remote_path, status, error, timestamp))

// Where a watcher reports its uploads.
using DirWatcherSink = Sink<DirWatcherEvent>;

// The live part of a running watcher; its synchronisation task stops once `running` is false.
struct DirWatcherHandle {
    std::string id;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

// "watch-" and 8 lower-case hexadecimal digits.
std::string new_dir_watcher_id();

// Stores both; a handle it replaces is stopped, so no task runs on without a way to stop it.
void insert_dir_watcher(AppState& state, DirWatcherStatus record, std::shared_ptr<DirWatcherHandle> handle);
std::optional<DirWatcherStatus> get_dir_watcher(AppState& state, const std::string& id);
// All records, or those of one session, in the map's order.
std::vector<DirWatcherStatus> list_dir_watchers(AppState& state, const std::optional<std::string>& session_id);

// Removes the record, then the live watch (stopping its task); the removed record, or nothing.
std::shared_ptr<DirWatcherStatus> remove_dir_watcher(AppState& state, const std::string& id);

// Pausing (no handle) or resuming (the new watch's handle) on the stored record, changing only
// `enabled` and `status`: uploads recorded meanwhile are kept. The record after the change, or
// nothing when it is gone; a handle given for a record that is gone is stopped, not stored.
std::optional<DirWatcherStatus> set_dir_watcher_enabled(AppState& state, const std::string& id,
                                                        std::shared_ptr<DirWatcherHandle> resumed);

// A successful upload: one more file, its name and the time; the status "watching" again.
void record_dir_watcher_upload(AppState& state, const std::string& id, const std::string& file_name);
// A failed upload: the status "error" with its text; the watcher goes on.
void record_dir_watcher_error(AppState& state, const std::string& id, const std::string& error);

// Removes the watchers of one session, or all of them.
void stop_dir_watchers(AppState& state, const std::optional<std::string>& session_id);

}  // namespace quillora
