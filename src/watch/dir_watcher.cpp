/*
 * Starts, pauses and resumes the upload of changes in a local folder to a remote one. A start
 * checks both ends, then builds a record, has start_fs_watcher set the watch and its task going,
 * and stores record and handle together. Pausing drops the handle and keeps the record, from which
 * a later resume builds a fresh watch. The watch is made before the store is touched, so a watch
 * that cannot start leaves the store as it was.
 */
#include "watch/dir_watcher.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "remote/remote_session.hpp"
#include "watch/dir_watcher_sync.hpp"

namespace quillora {

const std::vector<std::string> kDefaultWatchIgnorePatterns{".git",   "node_modules", ".vscode", ".idea",
                                                           "target", "dist",         "build",   "*.log"};

namespace {

std::string not_found(const std::string& id) { return fmt::format("Directory watcher '{}' not found", id); }

// Start and resume both come through here, so a resumed watch has the id, folders and patterns its
// record was created with.
Result<std::shared_ptr<DirWatcherHandle>> watch_for(AppState& state, const DirWatcherSink& sink,
                                                    const DirWatcherStatus& record) {
    return start_fs_watcher(state, sink, record.id, record.session_id, record.local_dir, record.remote_dir,
                            record.ignore_patterns);
}

}  // namespace

awaitable<Result<DirWatcherStatus>> start_dir_watcher(AppState& state, DirWatcherSink sink, std::string session_id,
                                                      std::string local_dir, std::string remote_dir,
                                                      std::optional<std::vector<std::string>> ignore_patterns) {
    struct stat st {};
    // A NUL would cut the path short for the system: the folder named is not the one checked.
    const bool named = local_dir.find('\0') == std::string::npos;
    if (!named || ::stat(local_dir.c_str(), &st) != 0)
        co_return fail(fmt::format("Local directory '{}' does not exist", local_dir));
    if (!S_ISDIR(st.st_mode)) co_return fail(fmt::format("'{}' is not a directory", local_dir));
    // Used only as a connection check: the upload task resolves the session again for each file.
    auto files = co_await resolve_remote_files(state, session_id);
    if (!files) co_return fail(fmt::format("Session '{}' is not connected", session_id));
    // Folders are compared as text, so "/a/b" and "/a/b/" count as two watchers. On a match the
    // patterns and sink of this call are dropped.
    for (auto& live : list_dir_watchers(state, session_id))
        if (live.local_dir == local_dir && live.remote_dir == remote_dir) co_return std::move(live);

    DirWatcherStatus record;
    record.id = new_dir_watcher_id();
    record.session_id = std::move(session_id);
    record.local_dir = std::move(local_dir);
    record.remote_dir = std::move(remote_dir);
    record.ignore_patterns = ignore_patterns ? std::move(*ignore_patterns) : kDefaultWatchIgnorePatterns;
    auto handle = watch_for(state, sink, record);
    if (!handle) co_return fail(std::move(handle.error()));
    insert_dir_watcher(state, record, std::move(*handle));
    co_return record;
}

Result<DirWatcherStatus> toggle_dir_watcher(AppState& state, const DirWatcherSink& sink, const std::string& id,
                                            bool enabled) {
    auto record = get_dir_watcher(state, id);
    if (!record) return fail(not_found(id));
    // Without this, enabling a running watcher would build a second watch for it.
    if (record->enabled == enabled) return *record;
    std::shared_ptr<DirWatcherHandle> resumed;
    if (enabled) {
        auto handle = watch_for(state, sink, *record);
        if (!handle) return fail(std::move(handle.error()));
        resumed = std::move(*handle);
    }
    // A null handle means pause, a set one resume.
    auto after = set_dir_watcher_enabled(state, id, std::move(resumed));
    if (!after) return fail(not_found(id));  // stopped meanwhile
    return *after;
}

}  // namespace quillora
