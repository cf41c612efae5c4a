/*
 * Lets a remote file be edited in a desktop program: it is downloaded to a private staging folder,
 * opened, and uploaded again after each burst of saves. The folder's watch handler turns a
 * relevant change into a token on a channel; external_edit_task receives it, waits for the burst
 * to settle, uploads, then updates the stored record and tells the sink. Handler, task and stored
 * watch share the `running` flag and the sync flags, which show whether a save is still on its
 * way. A retry uploads directly, outside that loop.
 */
#include "watch/external_edit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/file_watcher.hpp"
#include "platform/folders.hpp"
#include "watch/editor.hpp"
#include "remote/session_files.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::commands::external_edit";
// Lets a burst of saves settle into one upload.
constexpr auto kSettle = std::chrono::milliseconds(600);

// Any failure of stat counts as absent, not only a missing file.
bool staged_copy_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What the upload task keeps of its edit; it never reads the stored record.
struct EditTask {
    std::string id;
    std::string session_id;
    std::string remote_path;
    fs::path local_path;
    std::string filename;
    // Tokens without content: one says that something changed, and the task then uploads the file
    // as it is on disk.
    std::shared_ptr<ChangeChannel> changes;
    // Once false, the handler drops changes and the task leaves after its settling wait without
    // uploading.
    std::shared_ptr<std::atomic<bool>> running;
    // The handler raises `change_pending`; the task lowers it and keeps `uploading` set for the
    // length of a cycle.
    std::shared_ptr<EditSyncState> sync;

    ExternalEditRecord event(std::string status, std::optional<std::string> error, std::uint64_t at) const {
        return {id,       session_id, remote_path,       to_display_path(local_path),
                filename, at,         std::move(status), std::move(error)};
    }
};

// A save of the staged copy: the same path, or the same name (an editor's rename onto it).
bool concerns(const platform::FileChange& change, const fs::path& staged) {
    // Every path of the change is checked, since a rename can carry two: "a.txt.tmp" renamed to
    // "a.txt" matches by the second, while a write to "a.txt.tmp" alone does not.
    return std::any_of(change.paths.begin(), change.paths.end(),
                       [&](const fs::path& path) { return path == staged || path.filename() == staged.filename(); });
}

// Both parts end up in the ExternalEditWatch; the handler holds a second reference to the sender.
struct EditWatchParts {
    std::unique_ptr<platform::FileWatcher> watcher;
    std::shared_ptr<ChangeSender> sender;
};

// The folder is watched rather than the file, because many editors save by putting a new file in
// the old one's place, which a watch on the file itself could lose.
Result<EditWatchParts> watch_edit_folder(const fs::path& edit_dir, const EditTask& task) {
    auto sender = std::make_shared<ChangeSender>(task.changes);
    platform::FileWatchHandler on_change = [staged = task.local_path, running = task.running, sender,
                                            sync = task.sync](const Result<platform::FileChange>& change) {
        if (!running->load() || !change) return;
        // A removal leaves nothing to upload; an editor that deletes and rewrites the file is
        // noticed by the write.
        if (change->kind == platform::FileChangeKind::Remove || !concerns(*change, staged)) return;
        // Raised before the token is sent, so the flag is already up when the cycle that will
        // lower it can begin.
        sync->change_pending.store(true);
        (void)sender->channel->try_send(boost::system::error_code{});  // full: the pending cycle covers it
    };
    auto watcher = platform::FileWatcher::create(std::move(on_change));
    if (!watcher) return fail(fmt::format("Failed to initialize file watcher: {}", watcher.error()));
    if (auto watched = (*watcher)->watch(edit_dir, false); !watched)
        return fail(fmt::format("Failed to watch staging directory: {}", watched.error()));
    return EditWatchParts{std::move(*watcher), std::move(sender)};
}

awaitable<void> external_edit_task(AppState& state, ExternalEditSink sink, EditTask task) {
    for (;;) {
        // Sleeps here between bursts; an error, such as the one a closed channel gives, ends the
        // task.
        auto [closed] = co_await task.changes->async_receive(asio::as_tuple(use_awaitable));
        if (closed) co_return;
        co_await sleep_for(kSettle);
        // Tokens that came in during the wait belong to the same burst: five quick saves give one
        // upload, not five.
        while (task.changes->try_receive([](boost::system::error_code) {})) {}
        // Checked after the wait, so an edit stopped in the meantime is not uploaded.
        if (!task.running->load()) co_return;
        // `uploading` goes up before `change_pending` goes down. In the other order there would be
        // a moment with both down while a save was still unsent. A save made during the upload
        // raises `change_pending` again.
        task.sync->uploading.store(true);
        task.sync->change_pending.store(false);
        sink(task.event("syncing", std::nullopt, current_unix_time()));
        if (!staged_copy_exists(task.local_path)) {
            log_warn(kTarget, "[external-edit] Staging file '{}' does not exist", to_display_path(task.local_path));
            task.sync->uploading.store(false);
            // The task lives on, so a later write that brings the file back starts a new cycle.
            continue;
        }
        auto uploaded = co_await upload_file_to_session(state, task.session_id, task.local_path, task.remote_path);
        const std::uint64_t now = current_unix_time();
        // The record and the flag are settled before the page hears of the result: a stop asked
        // for on seeing "synced" must find nothing still uploading.
        if (uploaded) {
            update_external_edit_status(state, task.id, "synced", std::nullopt, now);
            task.sync->uploading.store(false);
            sink(task.event("synced", std::nullopt, now));
        } else {
            log_error(kTarget, "[external-edit] Failed to auto-upload '{}': {}", task.remote_path, uploaded.error());
            update_external_edit_status(state, task.id, "error", uploaded.error(), std::nullopt);
            task.sync->uploading.store(false);
            sink(task.event("error", uploaded.error(), now));
        }
    }
}

// The staged copy's name: the remote path's last component, made safe for a local file name.
std::string staged_file_name(std::string remote_path) {
    // Backslashes count as separators too: "C:\docs\a.txt" gives "a.txt". A path ending in a
    // separator, such as "/srv/", has an empty last part and falls back to "unnamed_file".
    std::replace(remote_path.begin(), remote_path.end(), '\\', '/');
    const auto cut = remote_path.find_last_of('/');
    std::string last = cut == std::string::npos ? remote_path : remote_path.substr(cut + 1);
    if (last.empty()) last = "unnamed_file";
    return sanitize_path_component(last, "unnamed_file");
}

}  // namespace

awaitable<Result<ExternalEditRecord>> start_external_edit(AppState& state, ExternalEditSink sink,
                                                          std::string session_id, std::string remote_path,
                                                          std::optional<std::string> preferred_editor) {
    // One file of a session has one edit: asking again reopens the staged copy and keeps its
    // unsent changes. If that copy is gone, the old edit is stopped and a fresh one is made below.
    for (const auto& live : list_external_edits(state, session_id)) {
        if (live.remote_path != remote_path) continue;
        if (staged_copy_exists(live.local_path)) {
            (void)open_in_editor(live.local_path, preferred_editor);
            co_return live;
        }
        stop_external_edit(state, live.id);
        break;
    }

    const std::string id = new_external_edit_id();
    const std::string filename = staged_file_name(remote_path);
    auto session_dir = external_edit_staging_dir(session_id);
    if (!session_dir) co_return fail(std::move(session_dir.error()));
    // A folder for each edit, so remote files with equal names do not overwrite each other's
    // copies.
    fs::path edit_dir = *session_dir / id;
    if (auto made = platform::ensure_private_dir(edit_dir); !made)
        co_return fail(fmt::format("Failed to create staging directory: {}", made.error()));
    std::error_code ec;
    // Links are resolved before the staged path is built, so the watched folder and the path that
    // changes are compared with have the same prefix. If that fails, the unresolved path is used
    // for both.
    if (fs::path resolved = fs::canonical(edit_dir, ec); !ec) edit_dir = resolved;
    const fs::path staged = edit_dir / filename;

    auto downloaded = co_await download_file_from_session(state, session_id, remote_path, staged);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    if (auto opened = open_in_editor(staged, preferred_editor); !opened) co_return fail(std::move(opened.error()));

    auto executor = co_await asio::this_coro::executor;
    EditTask task{id,
                  session_id,
                  remote_path,
                  staged,
                  filename,
                  std::make_shared<ChangeChannel>(executor, kChangeChannelCapacity),
                  std::make_shared<std::atomic<bool>>(true),
                  std::make_shared<EditSyncState>()};
    // Comes after the download, whose own write would otherwise be taken for a save and sent
    // straight back.
    auto parts = watch_edit_folder(edit_dir, task);
    if (!parts) co_return fail(std::move(parts.error()));

    auto watch = std::make_shared<ExternalEditWatch>();
    watch->watcher = std::move(parts->watcher);
    watch->id = id;
    watch->session_id = session_id;
    watch->remote_path = remote_path;
    watch->local_path = staged;
    watch->running = task.running;
    watch->change_sender = std::move(parts->sender);
    watch->sync = task.sync;

    // Built before `task` is moved into the coroutine, as event() reads its fields.
    ExternalEditRecord record = task.event("watching", std::nullopt, current_unix_time());
    spawn_task(external_edit_task(state, std::move(sink), std::move(task)));
    insert_external_edit(state, record, std::move(watch));
    co_return record;
}

awaitable<Status> retry_external_edit_upload(AppState& state, ExternalEditSink sink, std::string edit_id) {
    auto record = get_external_edit(state, edit_id);
    if (!record) co_return fail(fmt::format("External edit '{}' not found", edit_id));
    if (!staged_copy_exists(record->local_path))
        co_return fail(fmt::format("Local staging file '{}' not found", record->local_path));
    auto uploaded = co_await upload_file_to_session(state, record->session_id, record->local_path, record->remote_path);
    // The failure goes to the caller alone: the stored status stays as it was and the sink hears
    // nothing.
    if (!uploaded) co_return uploaded;
    const std::uint64_t now = current_unix_time();
    update_external_edit_status(state, edit_id, "synced", std::nullopt, now);
    // Starts from the copy read before the upload, so the fields that tell the result are all set
    // anew, including an error left by an earlier attempt.
    ExternalEditRecord event = *record;
    event.last_synced_at = now;
    event.status = "synced";
    event.error.reset();
    sink(event);
    co_return Status{};
}

}  // namespace quillora
