// What every crawl reports: the records of found files and folders, the two crawl results, the
// sink they go to, and the two throttled reporters (progress counts, batches of newly found files)
// that let the interface queue transfers while a walk still runs.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sinks.hpp"

namespace quillora {

inline constexpr std::uint64_t CRAWL_PROGRESS_MIN_ENTRIES = 20;
inline constexpr std::chrono::milliseconds CRAWL_PROGRESS_INTERVAL{35};
inline constexpr std::uint64_t CRAWL_BATCH_MIN_FILES = 30;
inline constexpr std::chrono::milliseconds CRAWL_BATCH_INTERVAL{40};

inline constexpr std::string_view kScanUpload = "upload";
inline constexpr std::string_view kScanDownload = "download";
inline constexpr std::string_view kUploadCrawlCancelled = "Upload crawl cancelled by user";
inline constexpr std::string_view kDownloadCrawlCancelled = "Download crawl cancelled by user";

struct CrawlProgress {
    std::string scan_type;
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
};
BOOST_DESCRIBE_STRUCT(CrawlProgress, (), (scan_type, files, directories))

struct UploadCrawlFile {
    std::string local_path;
    std::string remote_path;
    std::string file_name;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // whole seconds since 1970, as the local listing gives them
};
BOOST_DESCRIBE_STRUCT(UploadCrawlFile, (), (local_path, remote_path, file_name, size, modified))

struct DownloadCrawlFile {
    std::string remote_path;
    std::string local_path;
    std::string file_name;
    std::uint64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(DownloadCrawlFile, (), (remote_path, local_path, file_name, size))

// A folder found by a download crawl.
struct CrawlDirectory {
    std::string remote_path;
    std::string local_path;
    std::string dir_name;
};
BOOST_DESCRIBE_STRUCT(CrawlDirectory, (), (remote_path, local_path, dir_name))

// A folder found by the upload crawl: the same facts, local side first.
struct UploadCrawlDirectory {
    std::string local_path;
    std::string remote_path;
    std::string dir_name;
};
BOOST_DESCRIBE_STRUCT(UploadCrawlDirectory, (), (local_path, remote_path, dir_name))

struct IgnoredCrawlItem {
    std::string local_path;
    std::string remote_path;
    std::string item_name;
    bool is_dir = false;
    std::string matched_pattern;
};
BOOST_DESCRIBE_STRUCT(IgnoredCrawlItem, (), (local_path, remote_path, item_name, is_dir, matched_pattern))

struct LocalCrawlBatch {
    std::string crawl_id;
    std::vector<UploadCrawlFile> files;
    std::uint64_t total_files = 0;
    std::uint64_t total_directories = 0;
};
BOOST_DESCRIBE_STRUCT(LocalCrawlBatch, (), (crawl_id, files, total_files, total_directories))

struct RemoteCrawlBatch {
    std::string crawl_id;
    std::vector<DownloadCrawlFile> files;
    std::uint64_t total_files = 0;
    std::uint64_t total_directories = 0;
};
BOOST_DESCRIBE_STRUCT(RemoteCrawlBatch, (), (crawl_id, files, total_files, total_directories))

struct LocalCrawlResult {
    std::vector<UploadCrawlFile> files;
    std::vector<UploadCrawlDirectory> directories;
    std::vector<IgnoredCrawlItem> ignored;
};
BOOST_DESCRIBE_STRUCT(LocalCrawlResult, (), (files, directories, ignored))

// A folder a download crawl found but could not read, and the server's reason: its files are not
// in the plan, so the folder does not arrive whole.
struct UnreadCrawlDirectory {
    std::string remote_path;
    std::string local_path;
    std::string dir_name;
    std::string error;
};
BOOST_DESCRIBE_STRUCT(UnreadCrawlDirectory, (), (remote_path, local_path, dir_name, error))

struct RemoteCrawlResult {
    std::vector<DownloadCrawlFile> files;
    std::vector<CrawlDirectory> directories;
    std::vector<UnreadCrawlDirectory> unread_directories;  // each also among `directories`
};
BOOST_DESCRIBE_STRUCT(RemoteCrawlResult, (), (files, directories, unread_directories))

// Where a crawl's reports go.
struct CrawlSink {
    Sink<CrawlProgress> progress;
    Sink<LocalCrawlBatch> local_batch;
    Sink<RemoteCrawlBatch> remote_batch;
};

// What a download crawl is asked: the selected remote items and where they go.
struct DownloadCrawlJob {
    std::vector<std::string> paths;
    std::string target_local_dir;  // as the interface writes it
    std::vector<std::string> ignore_patterns;
    std::optional<std::string> crawl_id;        // none: no batches
    std::shared_ptr<std::atomic<bool>> cancel;  // the cancel-all flag current when the crawl started
};

// The reporting state one crawl keeps for itself; never sent.
struct CrawlMarks {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    std::chrono::steady_clock::time_point progress_at{};
    std::uint64_t progress_count = 0;
    std::chrono::steady_clock::time_point batch_at{};
    std::uint64_t batch_sent = 0;
    Clock clock{};  // empty: the steady clock; tests give their own

    // Both instants taken now, both counts 0.
    static CrawlMarks start(Clock clock = {});
    std::chrono::steady_clock::time_point now() const;
};

// One progress report, whatever the throttle says (a crawl's first and last).
void send_crawl_progress(const CrawlSink& sink, std::string_view scan_type, std::uint64_t files,
                         std::uint64_t directories);

// The progress rule: a report after CRAWL_PROGRESS_MIN_ENTRIES new entries or
// CRAWL_PROGRESS_INTERVAL since the last one.
void report_crawl_progress(const CrawlSink& sink, std::string_view scan_type, std::uint64_t files,
                           std::uint64_t directories, CrawlMarks& marks);

// The batch rule: the files not yet sent, after CRAWL_BATCH_MIN_FILES of them or
// CRAWL_BATCH_INTERVAL since the last batch, or at once when forced; never without a crawl id or
// without an unsent file.
void flush_local_batch(const CrawlSink& sink, const std::optional<std::string>& crawl_id,
                       const std::vector<UploadCrawlFile>& files, std::uint64_t directories, CrawlMarks& marks,
                       bool force);
void flush_remote_batch(const CrawlSink& sink, const std::optional<std::string>& crawl_id,
                        const std::vector<DownloadCrawlFile>& files, std::uint64_t directories, CrawlMarks& marks,
                        bool force);

}  // namespace quillora
