// The download crawl over FTP: probes the requested paths as folders or files, then walks the
// folders with five workers on pooled connections, or one after another on the session's own
// connection when no other connection can be had. Blocking: run it on the blocking pool.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_state.hpp"
#include "core/crawl_records.hpp"
#include "core/listing.hpp"
#include "core/result.hpp"
#include "ftp/connection.hpp"
#include "ftp/pool.hpp"
#include "ftp/session.hpp"

namespace quillora {

inline constexpr std::size_t kFtpCrawlStartedWorkers = 4;  // beside the thread that runs the crawl
// How often a waiting worker looks at the cancel-all flag, which is raised without a wake-up.
inline constexpr std::chrono::milliseconds kFtpCrawlWait{100};

struct FtpDownloadCrawlJob {
    FtpConnectParams connect;
    FtpOpenOptions open_options{};
    std::string local_base;           // the target folder, trimmed, "\" as "/", no trailing "/"
    bool local_base_is_root = false;  // the target was exactly "/"
    std::vector<std::string> paths;
    std::vector<std::string> ignore_patterns;
    std::optional<std::string> crawl_id;  // none: no batch events
    std::shared_ptr<FtpConnectionPool> pool;
    std::shared_ptr<FtpConnectionSlot> session_connection;
    std::shared_ptr<std::atomic<std::uint8_t>> listing_memo;
    CancelFlag cancel_flag;
};

// One folder to list, and the requested folder it lies under.
struct FtpCrawlFolder {
    std::string root_path;       // the requested folder as PWD reported it, no trailing "/"; "" for the root
    std::string requested_path;  // the requested folder as probed
    std::string local_root;      // the local path of the requested folder
    std::string remote_dir;      // the folder to list
    // The server's ids of the folders from the requested one down to this one, where it names
    // them: a subfolder with one of these ids is a way back up (a link listed as a folder).
    std::vector<std::string> ancestor_ids{};
    std::string local_dir{};  // where the folder itself goes
    std::size_t depth = 0;    // levels below the requested folder
};

struct FtpCrawlState {
    std::deque<FtpCrawlFolder> queue;
    std::vector<DownloadCrawlFile> files;
    std::vector<CrawlDirectory> directories;
    CrawlMarks marks;
    std::uint64_t active_workers = 0;
    std::uint64_t directory_count = 0;
    // Folders the server would not list (refused, too large, too deep), each with its reason.
    std::vector<UnreadCrawlDirectory> unread;
    // Folders left unlisted for want of a working connection, and the last reason.
    std::uint64_t unlisted = 0;
    std::string unlisted_reason;
};

// What one listed entry becomes.
struct CrawlSkip {};
struct CrawlSubfolder {
    CrawlDirectory directory;
    FtpCrawlFolder folder;
};

// The folders the workers share, under one lock. A taken folder counts as active until its claim
// ends: by the merge of what was found, or unmerged when its worker failed first, so the others
// never wait for a folder nobody lists. The walk is complete when nothing is queued or active.
class FtpCrawlWork {
public:
    class Claim {
    public:
        Claim(FtpCrawlWork& work, FtpCrawlFolder taken) : folder(std::move(taken)), work_(&work) {}
        Claim(Claim&& other) noexcept : folder(std::move(other.folder)), work_(std::exchange(other.work_, nullptr)) {}
        Claim& operator=(Claim&&) = delete;
        ~Claim() {
            if (work_) work_->release();
        }
        FtpCrawlFolder folder;

    private:
        friend class FtpCrawlWork;
        FtpCrawlWork* work_;
    };

    explicit FtpCrawlWork(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}

    // Waits while nothing is queued and others may still queue folders; true when a folder waits.
    bool wait_for_folder();
    // The next folder; none once the walk is complete or stopping.
    std::optional<Claim> take();
    // Records a claim's findings and ends it; `report` runs under the lock once they are in.
    void merge(Claim claim, std::vector<DownloadCrawlFile> files, std::vector<CrawlSubfolder> subfolders,
               const std::function<void()>& report);
    void wake_all() { wakeup_.notify_all(); }

    FtpCrawlState state;
    std::mutex mutex;

private:
    void release();
    bool waiting_is_over() const;  // under the lock

    std::condition_variable wakeup_;
    std::function<bool()> stopping_;
};
using CrawlEntryKind = std::variant<CrawlSkip, DownloadCrawlFile, CrawlSubfolder>;
CrawlEntryKind classify_crawl_entry(const FtpCrawlFolder& folder, const RemoteFileEntry& entry,
                                    const std::vector<std::string>& ignore_patterns);

// The whole plan, "Download crawl cancelled by user", "Download crawl incomplete: ..." or
// "Worker thread error: {}" when a worker failed abnormally.
Result<RemoteCrawlResult> ftp_download_crawl(const CrawlSink& sink, FtpDownloadCrawlJob job);

}  // namespace quillora
