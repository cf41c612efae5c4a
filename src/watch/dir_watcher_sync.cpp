#include "watch/dir_watcher_sync.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/paths.hpp"
#include "core/patterns.hpp"
#include "core/runtime.hpp"
#include "local/fs_util.hpp"
#include "platform/file_watcher.hpp"
#include "remote/remote_session.hpp"
#include "watch/unix_time.hpp"

namespace quillora {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kBuiltinWatchIgnorePatterns{
    ".git",   "node_modules", ".vscode", ".idea",  "dist",        "build",           ".next",     ".nuxt",
    "target", ".cache",       ".turbo",  "vendor", "__pycache__", ".DS_Store",       "Thumbs.db", ".quillora",
    "*.swp",  "*.tmp",        "*.log",   "*~",     ".#*",         ".goutputstream-*"};

namespace {

constexpr const char* kTarget = "app_lib::sftp::dir_watcher";
constexpr std::size_t kPathChannelCapacity = 256;
// How long an idle task waits before it looks at its `running` flag again.
constexpr auto kIdleWait = 500ms;
// A window of changes closes after a quiet gap, or this long after its first path.
constexpr auto kWindow = 400ms;
constexpr auto kQuietGap = 100ms;
constexpr auto kPauseBeforeUpload = 100ms;

using PathChannel = Oneshot<fs::path>;

// What the task owns: the watch ends when the task does.
struct WatchTask {
    std::unique_ptr<platform::FileWatcher> watcher;
    std::shared_ptr<PathChannel> paths;
    std::shared_ptr<std::atomic<bool>> running;
    fs::path local_dir;
    std::vector<std::string> patterns;
    std::string remote_dir;
    std::string id;
    std::string session_id;
    // The local file each remote path was mirrored from. Names that are not UTF-8 go up as they are
    // shown, so two local files can stand for one remote path: the first keeps it.
    std::map<std::string, fs::path> sent_from;

    bool stopped() const { return !running->load(); }
};

std::string component_text(const fs::path& path) { return path.empty() ? std::string() : to_display_path(path); }

// Streams the file; the remote parent folder is made first (its failure shows in the upload's).
awaitable<Status> upload_watched_file(AppState& state, const std::string& session_id, const fs::path& local,
                                      const std::string& remote_path, const std::string& remote_parent) {
    auto files = co_await resolve_remote_files(state, session_id);
    if (!files) co_return fail(fmt::format("Session '{}' disconnected", session_id));
    co_return co_await (*files)->upload_local_file(local, remote_path, remote_parent);
}

// Why the file cannot be streamed, if it cannot: a pipe or a device would never end (or never
// start), so only regular files go up.
std::optional<std::string> unreadable(const fs::path& path) {
    auto opened = local::open_for_reading(path);
    if (!opened) return local::os_error_text(opened.error());
    struct stat st {};
    const bool folder = ::fstat(*opened, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(*opened);
    if (folder) return local::os_error_text(local::kSpecialFile);
    return std::nullopt;
}

// Another local file, still there, that went up to `remote_path` before `local`.
bool taken_by_another(const WatchTask& task, const std::string& remote_path, const fs::path& local) {
    auto sent = task.sent_from.find(remote_path);
    struct stat st {};
    return sent != task.sent_from.end() && sent->second != local && ::lstat(sent->second.c_str(), &st) == 0;
}

awaitable<void> upload_candidate(AppState& state, const DirWatcherSink& sink, WatchTask& task, const fs::path& local,
                                 const fs::path& relative) {
    DirWatcherEvent event;
    event.watcher_id = task.id;
    event.session_id = task.session_id;
    event.filename = component_text(local.filename());
    event.relative_path = relative_text(relative);
    event.remote_path = watched_remote_path(task.remote_dir, event.relative_path);
    event.status = "syncing";
    event.timestamp = current_unix_time();
    sink(event);
    co_await sleep_for(kPauseBeforeUpload);

    auto check = [local] { return unreadable(local); };
    auto cannot_read = co_await run_blocking(std::move(check));
    const auto read_error = cannot_read ? *cannot_read : std::optional<std::string>(cannot_read.error());
    if (read_error) {
        log_warn(kTarget, "[dir-watcher] Failed to read local file '{}': {}", to_display_path(local), *read_error);
        co_return;
    }
    const std::string parent = watched_remote_parent(event.remote_path);
    Status uploaded = fail(
        fmt::format("Not uploaded: another local file shown by the same name already went to '{}'", event.remote_path));
    if (!taken_by_another(task, event.remote_path, local))
        uploaded = co_await upload_watched_file(state, task.session_id, local, event.remote_path, parent);
    if (uploaded) {
        task.sent_from[event.remote_path] = local;
        record_dir_watcher_upload(state, task.id, event.filename);
        event.status = "uploaded";
    } else {
        log_error(kTarget, "[dir-watcher] Upload error for '{}': {}", event.remote_path, uploaded.error());
        record_dir_watcher_error(state, task.id, uploaded.error());
        event.status = "error";
        event.error = uploaded.error();
    }
    event.timestamp = current_unix_time();
    sink(event);
}

// The files a pending path stands for: itself, or the files below it when it is a folder; none
// when it is gone. The walk reads the disk, so it runs on the blocking pool with the metadata read.
std::vector<fs::path> candidates_of(const fs::path& path, const WatchTask& task) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return {path};
    std::vector<fs::path> files;
    walk_watched_dir(path, task.local_dir, task.patterns, files);
    return files;
}

// One window's pending paths, each file uploaded once however many of them name it: the watch
// reports what a new folder holds as well as the folder.
awaitable<void> sync_window(AppState& state, const DirWatcherSink& sink, WatchTask& task,
                            const std::set<fs::path>& pending) {
    std::set<fs::path> seen;
    for (const fs::path& path : pending) {
        if (task.stopped()) co_return;
        auto find = [&path, &task] { return candidates_of(path, task); };
        auto found = co_await run_blocking(std::move(find));
        if (!found) continue;
        for (const fs::path& candidate : *found) {
            if (task.stopped()) co_return;
            const fs::path relative = path_below(candidate, task.local_dir);
            if (relative.empty() || is_ignored_path(relative, task.patterns)) continue;
            if (!seen.insert(candidate).second) continue;
            co_await upload_candidate(state, sink, task, candidate, relative);
        }
    }
}

awaitable<void> dir_watcher_task(AppState& state, DirWatcherSink sink, WatchTask task) {
    while (!task.stopped()) {
        auto first = co_await receive_within<fs::path>(*task.paths, kIdleWait);
        if (!first) continue;
        std::set<fs::path> pending{std::move(*first)};
        const auto deadline = std::chrono::steady_clock::now() + kWindow;
        while (std::chrono::steady_clock::now() < deadline) {
            auto more = co_await receive_within<fs::path>(*task.paths, kQuietGap);
            if (!more) break;
            pending.insert(std::move(*more));
        }
        co_await sync_window(state, sink, task, pending);
    }
}

}  // namespace

bool is_ignored_path(const fs::path& relative, const std::vector<std::string>& patterns) {
    const std::string text = relative_text(relative);
    std::string name = component_text(relative.filename());
    if (name.empty()) name = "file";
    return match_ignore_pattern(name, text, patterns) || match_ignore_pattern(name, text, kBuiltinWatchIgnorePatterns);
}

void walk_watched_dir(const fs::path& folder, const fs::path& local_dir, const std::vector<std::string>& patterns,
                      std::vector<fs::path>& files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path path = folder / it->path().filename();
        const fs::path relative = path_below(path, local_dir);
        if (relative.empty() || is_ignored_path(relative, patterns)) continue;
        std::error_code type_error;
        const fs::file_type type = it->symlink_status(type_error).type();
        if (type_error) continue;
        if (type == fs::file_type::directory)
            walk_watched_dir(path, local_dir, patterns, files);
        else
            files.push_back(path);
    }
}

fs::path path_below(const fs::path& path, const fs::path& base) {
    auto next_part = [](fs::path::const_iterator it, fs::path::const_iterator end) {
        while (it != end && it->empty()) ++it;  // the empty part a trailing "/" leaves
        return it;
    };
    auto p = next_part(path.begin(), path.end());
    auto b = next_part(base.begin(), base.end());
    while (b != base.end()) {
        if (p == path.end() || *p != *b) return {};
        p = next_part(std::next(p), path.end());
        b = next_part(std::next(b), base.end());
    }
    fs::path relative;
    for (; p != path.end(); p = next_part(std::next(p), path.end())) relative /= *p;
    return relative;
}

std::string relative_text(const fs::path& relative) { return to_display_path(relative.generic_string()); }

std::string watched_remote_path(std::string_view remote_dir, std::string_view relative) {
    while (!remote_dir.empty() && remote_dir.back() == '/') remote_dir.remove_suffix(1);
    return fmt::format("{}/{}", remote_dir, relative);
}

std::string watched_remote_parent(std::string_view remote_path) {
    const auto cut = remote_path.rfind('/');
    return cut == std::string_view::npos ? std::string() : std::string(remote_path.substr(0, cut));
}

Result<std::shared_ptr<DirWatcherHandle>> start_fs_watcher(AppState& state, DirWatcherSink sink, std::string id,
                                                           std::string session_id, fs::path local_dir,
                                                           std::string remote_dir, std::vector<std::string> patterns) {
    auto handle = std::make_shared<DirWatcherHandle>();
    handle->id = id;
    auto paths = std::make_shared<PathChannel>(Runtime::get().workers(), kPathChannelCapacity);
    platform::FileWatchHandler on_change = [running = handle->running,
                                            paths](const Result<platform::FileChange>& change) {
        if (!running->load() || !change || change->kind == platform::FileChangeKind::Remove) return;
        for (const fs::path& path : change->paths) (void)paths->try_send(boost::system::error_code{}, path);
    };
    auto watcher = platform::FileWatcher::create(std::move(on_change));
    if (!watcher) return fail(fmt::format("Failed to create filesystem watcher: {}", watcher.error()));
    // The watch does not follow links, and a project folder is often reached through one: the
    // folder it names is watched, and changes are placed relative to that.
    std::error_code ec;
    fs::path watched_dir = fs::canonical(local_dir, ec);
    if (ec) watched_dir = local_dir;
    if (auto watched = (*watcher)->watch(watched_dir, true); !watched)
        return fail(fmt::format("Failed to watch directory '{}': {}", to_display_path(local_dir), watched.error()));
    WatchTask task{std::move(*watcher),    std::move(paths),      handle->running,
                   std::move(watched_dir), std::move(patterns),   std::move(remote_dir),
                   std::move(id),          std::move(session_id), {}};
    spawn_task(dir_watcher_task(state, std::move(sink), std::move(task)));
    return handle;
}

}  // namespace quillora
