/*
 * Reports folder changes through inotify, read by one thread that each watcher starts in its
 * constructor. watch() registers folders and records their paths by inotify descriptor; the reader
 * thread turns each event's descriptor and name back into a path and passes the change to the
 * handler. Both sides use the same map, under one mutex. A recursive watch is built from one
 * inotify watch per folder, extended as folders appear. An eventfd wakes the reader when the
 * watcher is destroyed.
 */
#include "platform/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quillora::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a plain file or a symbolic link fail. IN_EXCL_UNLINK
// stops events for files that were deleted but are still open.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

std::string system_text(int error) { return std::strerror(error); }

class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(FileWatchHandler handler, int inotify_fd, int stop_fd)
        : handler_(std::move(handler)), inotify_fd_(inotify_fd), stop_fd_(stop_fd) {
        // Started in the body, when all the members the loop uses have been constructed.
        reader_ = std::thread([this] { read_loop(); });
    }

    ~InotifyWatcher() override {
        // An eventfd takes an eight-byte value; a nonzero one makes stop_fd_ readable, which wakes
        // the poll in read_loop even if no folder changes.
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
        ::close(inotify_fd_);
        ::close(stop_fd_);
    }

    Status watch(const fs::path& folder, bool recursive) override {
        std::lock_guard guard(mutex_);
        return add_folder(folder, recursive, false);
    }

private:
    struct Watched {
        fs::path folder;
        bool recursive;
    };

    // mutex_ held. With `report`, entries found below a folder that just appeared are reported as
    // created: they may predate its watch and then give no event of their own.
    Status add_folder(const fs::path& folder, bool recursive, bool report) {
        // The watch is set before the listing, so an entry made in between is not missed. With
        // `report` it may be seen both ways and reported as created twice.
        const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask);
        if (wd < 0) return fail(system_text(errno));
        // Adding a folder again yields the descriptor it already has, so this replaces the stored
        // path and recursive flag instead of adding a second entry.
        watched_[wd] = {folder, recursive};
        if (!recursive) return {};
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // is_directory follows links, so links are excluded here; otherwise a link to a parent
            // folder could lead the walk in circles.
            const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
            if (report) emit(FileChangeKind::Create, {it->path()});
            // A subfolder that cannot be watched, perhaps because it has just vanished, is
            // skipped; watch() fails only for the folder it was given.
            if (is_dir) (void)add_folder(it->path(), true, report);
        }
        return {};
    }

    // Runs on the reader thread with mutex_ held, so the handler must not call watch() on the same
    // watcher: the mutex is not recursive.
    void emit(FileChangeKind kind, std::vector<fs::path> paths) {
        Result<FileChange> change = FileChange{kind, std::move(paths)};
        handler_(change);
    }

    void read_loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // The thread ends after this error, so no later change is reported.
                handler_(fail(system_text(errno)));
                return;
            }
            // Checked before reading, so events still queued at the stop are dropped.
            if (fds[1].revents) return;
            const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
            if (got <= 0) continue;
            std::lock_guard guard(mutex_);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // len counts the name with its padding of zero bytes. For "a.txt" it is 16, so
                // with the 16-byte header the next event starts 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle(*event);
            }
        }
    }

    // mutex_ held.
    void handle(const inotify_event& event) {
        // Must come before the lookup: an overflow event carries descriptor -1, which is not in
        // the map.
        if (event.mask & IN_Q_OVERFLOW) return rescan();
        auto it = watched_.find(event.wd);
        if (it == watched_.end()) return;
        // The kernel has dropped this watch, for instance because the folder was deleted.
        if (event.mask & IN_IGNORED) {
            watched_.erase(it);
            return;
        }
        if (event.len == 0) return;  // the folder itself: its parent's watch reports it
        // A copy, because add_folder writes to watched_ and an insertion may invalidate the
        // iterator.
        const Watched watched = it->second;
        const fs::path path = watched.folder / event.name;
        const bool is_dir = event.mask & IN_ISDIR;
        if (event.mask & IN_CREATE) {
            emit(FileChangeKind::Create, {path});
            if (is_dir && watched.recursive) (void)add_folder(path, true, true);
        } else if (event.mask & IN_MOVED_TO) {
            emit(FileChangeKind::Modify, {path});
            // A folder renamed within the tree keeps its descriptor, so adding it again replaces
            // the old path stored for it and for the folders below.
            if (is_dir && watched.recursive) (void)add_folder(path, true, true);
        } else if (event.mask & (IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            emit(FileChangeKind::Modify, {path});
        } else if (event.mask & IN_DELETE) {
            emit(FileChangeKind::Remove, {path});
        }
    }

    // Events were lost: everything watched counts as modified.
    void rescan() {
        // Listing direct entries is enough, since folders watched below a recursive one have
        // entries of their own. Names already gone are not reported as removed.
        for (const auto& [wd, watched] : std::unordered_map<int, Watched>(watched_)) {
            std::error_code ec;
            for (fs::directory_iterator it(watched.folder, ec), end; !ec && it != end; it.increment(ec))
                emit(FileChangeKind::Modify, {it->path()});
        }
    }

    FileWatchHandler handler_;
    int inotify_fd_;
    int stop_fd_;
    std::mutex mutex_;
    std::unordered_map<int, Watched> watched_;
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(FileWatchHandler handler) {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return fail(system_text(errno));
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(inotify_fd);
        return fail(system_text(error));
    }
    return std::make_unique<InotifyWatcher>(std::move(handler), inotify_fd, stop_fd);
}

}  // namespace quillora::platform
