// External edit records, their two maps in AppState, and the staging folders on disk.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "watch/unix_time.hpp"

namespace quillora {

namespace platform {
class FileWatcher;
}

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

// Bare signals, one per save the watcher saw; a full channel drops new ones.
using ChangeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr std::size_t kChangeChannelCapacity = 32;

// One sending end of an edit's channel; the channel closes when the last one goes.
struct ChangeSender {
    explicit ChangeSender(std::shared_ptr<ChangeChannel> channel) : channel(std::move(channel)) {}
    ~ChangeSender() { channel->close(); }
    ChangeSender(const ChangeSender&) = delete;
    ChangeSender& operator=(const ChangeSender&) = delete;
    std::shared_ptr<ChangeChannel> channel;
};

// What the staged copy holds that the server has not: a save not uploaded yet, or one on its way.
struct EditSyncState {
    std::atomic<bool> change_pending{false};
    std::atomic<bool> uploading{false};
};

// The live watch of one edit; discarding it ends the watching and closes its change channel.
struct ExternalEditWatch {
    std::unique_ptr<platform::FileWatcher> watcher;
    std::string id;
    std::string session_id;
    std::string remote_path;
    std::filesystem::path local_path;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<ChangeSender> change_sender;
    std::shared_ptr<EditSyncState> sync = std::make_shared<EditSyncState>();

    ExternalEditWatch();
    ~ExternalEditWatch();
};

// temp folder / "quillora_ext_edits".
std::filesystem::path external_edit_staging_root();

// The name without the ten characters a path component cannot hold, trimmed of white space and
// then of full stops; the fallback when nothing is left.
std::string sanitize_path_component(std::string_view name, std::string_view fallback);

// "ext-" and 8 lower-case hexadecimal digits.
std::string new_external_edit_id();

// The session's staging folder, created private to us when missing; a folder on the way that
// another user owns is refused.
Result<std::filesystem::path> external_edit_staging_dir(const std::string& session_id);

void insert_external_edit(AppState& state, ExternalEditRecord record, std::shared_ptr<ExternalEditWatch> watch);
std::optional<ExternalEditRecord> get_external_edit(AppState& state, const std::string& id);
std::vector<ExternalEditRecord> list_external_edits(AppState& state, const std::optional<std::string>& session_id);
void update_external_edit_status(AppState& state, const std::string& id, std::string status,
                                 std::optional<std::string> error, std::optional<std::uint64_t> synced_at);

// Ends the watch, deletes the staged copy and its folders, removes the record. A copy with changes
// the server has not got is kept, and its path logged.
std::optional<ExternalEditRecord> stop_external_edit(AppState& state, const std::string& id);

// Stops the edits of one session, or of every session (then also removes the staging folder if empty).
void stop_external_edits(AppState& state, const std::optional<std::string>& session_id);

}  // namespace quillora
