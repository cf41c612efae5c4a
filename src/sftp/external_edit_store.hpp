// External edit records and their two maps in AppState.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/json.hpp"

namespace quillora {

struct ExternalEditRecord {
    std::string id;
    std::string session_id;
    std::string remote_path;
    std::string local_path;
    std::string filename;
    std::uint64_t last_synced_at = 0;
    std::string status = "watching";
    std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(ExternalEditRecord, (),
                      (id, session_id, remote_path, local_path, filename, last_synced_at, status, error))

// The live watch of one edit; dropping `watcher` ends the watching.
struct ExternalEditWatch {
    std::string id;
    std::string session_id;
    std::string remote_path;
    std::filesystem::path local_path;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<void> watcher;
};

std::filesystem::path external_edit_staging_root();

// Stops one edit: its watch ends, its staged copy and folders go, its record is removed.
void stop_external_edit(AppState& state, const std::string& id);

// Stops the edits of one session, or of every session (then also removes the staging folder if empty).
void stop_external_edits(AppState& state, const std::optional<std::string>& session_id);

}  // namespace quillora
