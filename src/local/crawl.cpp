/*
 * Plans an upload by walking the selected local items and recording files, folders and ignored
 * entries in one result. run() takes the selections in order; crawl_selected sorts out each one
 * and passes folders to crawl_local_tree, which calls itself for subfolders. Progress and file
 * batches go to the sink during the walk, using counts from the shared result and the marks kept
 * beside it. Entries that cannot be read are passed over, while cancellation travels up as a
 * failure through all levels and discards the plan.
 */
#include "local/crawl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/crawl_paths.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/patterns.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"

namespace quillora::local {

namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

class UploadCrawl {
public:
    UploadCrawl(const CrawlSink& sink, const UploadCrawlJob& job)
        : sink_(sink), job_(job), target_(upload_target(job.target_remote_dir)), marks_(CrawlMarks::start(job.clock)) {}

    // Meant to be called once per object, since the result is moved out at the end.
    Result<LocalCrawlResult> run() {
        send_crawl_progress(sink_, kScanUpload, 0, 0);
        for (const auto& entry : job_.paths) {
            if (cancelled()) return fail(std::string(kUploadCrawlCancelled));
            auto selected = resolve_local_path(entry);
            if (!selected) return fail(selected.error());
            if (auto walked = crawl_selected(*selected); !walked) return fail(walked.error());
        }
        // The last flush passes true, unlike those made during the walk, and is left out after a
        // cancellation.
        if (!cancelled()) flush_local_batch(sink_, job_.crawl_id, result_.files, folders(), marks_, true);
        send_crawl_progress(sink_, kScanUpload, result_.files.size(), folders());
        // Asked once more because the flag can be set from elsewhere while the last batch and
        // progress are being sent.
        if (cancelled()) return fail(std::string(kUploadCrawlCancelled));
        return std::move(result_);
    }

private:
    bool cancelled() const { return job_.cancel && job_.cancel->load(); }
    std::uint64_t folders() const { return result_.directories.size(); }

    // For "a.txt", the base "/srv/www" gives "/srv/www/a.txt", the root gives "/a.txt", and an
    // empty target gives the bare "a.txt".
    std::string selected_remote_path(const std::string& name) const {
        if (!target_.base.empty()) return target_.base + "/" + name;
        if (target_.is_root) return "/" + name;
        return name;
    }

    // A name that a server or a later step could read as "." or "..": planned nowhere.
    bool refuse_name(const fs::path& folder, const std::string& name) const {
        if (!forms_dot_component(name)) return false;
        warn_unjoinable_name(kTarget, to_display_path(folder), name);
        return true;
    }

    // `st` describes the file itself (a link's target).
    void found_file(const fs::path& path, std::string remote_path, const std::string& name, const struct stat& st) {
        result_.files.push_back({to_display_path(path), std::move(remote_path), sanitize_utf8(name),
                                 static_cast<std::uint64_t>(st.st_size), modified_seconds(st)});
        report_crawl_progress(sink_, kScanUpload, result_.files.size(), folders(), marks_);
        // Comes after the file is added, so the new file can be part of this batch.
        flush_local_batch(sink_, job_.crawl_id, result_.files, folders(), marks_, false);
    }

    Status crawl_selected(const fs::path& local) {
        auto followed = stat_follow(local);
        if (!followed) return {};  // missing, unreachable or a broken link
        auto own = stat_own(local);
        if (!own) return {};
        // Links to folders are never followed.
        if (S_ISLNK(own->st_mode) && S_ISDIR(followed->st_mode)) return {};
        const bool is_file = S_ISREG(followed->st_mode);
        if (!is_file && !S_ISDIR(followed->st_mode)) return {};
        auto last = last_name(local);
        // A path without a last name, such as the root folder, still needs a name on the server,
        // so a fixed word stands in.
        const std::string name = last ? last->string() : (is_file ? "file" : "folder");
        if (refuse_name(local.parent_path(), name)) return {};
        std::string remote_path = selected_remote_path(sanitize_utf8(name));
        // A selected item has no folder above it in the crawl, so its name also serves as its
        // relative path. A match on a folder leaves out everything below it, because the walk
        // never starts.
        if (auto pattern = match_ignore_pattern(name, name, job_.ignore_patterns)) {
            result_.ignored.push_back(
                {to_display_path(local), std::move(remote_path), sanitize_utf8(name), !is_file, std::move(*pattern)});
            return {};
        }
        if (is_file) {
            found_file(local, std::move(remote_path), name, *followed);
            return {};
        }
        // The remote path is copied here, not moved, because the walk below still builds on it.
        result_.directories.push_back({to_display_path(local), remote_path, sanitize_utf8(name)});
        report_crawl_progress(sink_, kScanUpload, result_.files.size(), folders(), marks_);
        return crawl_local_tree(local, "", remote_path);
    }

    // Depth first: a folder met in a listing is walked whole before the listing's next entry.
    // `relative` is the folder's path below the selected folder ("" for the selected one).
    Status crawl_local_tree(const fs::path& folder, const std::string& relative, const std::string& selected_remote) {
        if (cancelled()) return fail(std::string(kUploadCrawlCancelled));
        std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
        if (!dir) {
            log_warn(kTarget, "Failed to read directory {}: {}", to_display_path(folder), os_error_text(errno));
            // An unreadable folder is logged and counts as walked, so the rest of the selection is
            // still crawled.
            return {};
        }
        const int fd = ::dirfd(dir.get());
        while (dirent* item = ::readdir(dir.get())) {
            if (cancelled()) return fail(std::string(kUploadCrawlCancelled));
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            if (refuse_name(folder, name)) continue;
            struct stat own {};
            // An entry can vanish between the listing and this call; it is skipped and the walk
            // goes on.
            if (::fstatat(fd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const fs::path path = folder / name;
            const std::string child_relative = relative.empty() ? name : relative + "/" + name;
            // With the selected folder at "/srv/photos", relative "trip" and name "a.jpg", the
            // child is "trip/a.jpg" and its remote path "/srv/photos/trip/a.jpg". The relative
            // path keeps its raw bytes for pattern matching and further recursion; only the remote
            // path is sanitized.
            std::string remote_path = selected_remote + "/" + sanitize_utf8(child_relative);
            if (auto pattern = match_ignore_pattern(name, child_relative, job_.ignore_patterns)) {
                result_.ignored.push_back({to_display_path(path), std::move(remote_path), sanitize_utf8(name),
                                           S_ISDIR(own.st_mode), std::move(*pattern)});
                continue;
            }
            if (S_ISLNK(own.st_mode)) {
                struct stat target {};
                // The second look follows the link. Links to regular files are uploaded with the
                // target's size and time; links to folders and broken links are dropped, which
                // also keeps the walk from going round in a loop.
                if (::fstatat(fd, item->d_name, &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
                found_file(path, std::move(remote_path), name, target);
            } else if (S_ISDIR(own.st_mode)) {
                // A folder is recorded before its contents are walked, so parents stand ahead of
                // their subfolders in the list.
                result_.directories.push_back({to_display_path(path), remote_path, sanitize_utf8(name)});
                report_crawl_progress(sink_, kScanUpload, result_.files.size(), folders(), marks_);
                flush_local_batch(sink_, job_.crawl_id, result_.files, folders(), marks_, false);
                if (auto walked = crawl_local_tree(path, child_relative, selected_remote); !walked) return walked;
            } else if (S_ISREG(own.st_mode)) {
                // FIFOs, sockets and devices are no files to upload: reading one may never end.
                found_file(path, std::move(remote_path), name, own);
            }
        }
        return {};
    }

    // Both references must outlive the object; upload_crawl meets this by building it and running
    // it in one expression.
    const CrawlSink& sink_;
    const UploadCrawlJob& job_;
    UploadTarget target_;
    CrawlMarks marks_;
    LocalCrawlResult result_;
};

}  // namespace

UploadTarget upload_target(std::string_view target_remote_dir) {
    std::string text(trim_unicode_space(target_remote_dir));
    std::ranges::replace(text, '\\', '/');
    UploadTarget target;
    // Must be decided before the slashes are stripped, since "/" and "" both end up with an empty
    // base and only this flag tells them apart. "\srv\www\" gives the base "/srv/www" and is not
    // the root.
    target.is_root = !text.empty() && std::ranges::all_of(text, [](char c) { return c == '/'; });
    while (!text.empty() && text.back() == '/') text.pop_back();
    target.base = std::move(text);
    return target;
}

Result<LocalCrawlResult> upload_crawl(const CrawlSink& sink, const UploadCrawlJob& job) {
    return UploadCrawl(sink, job).run();
}

}  // namespace quillora::local
