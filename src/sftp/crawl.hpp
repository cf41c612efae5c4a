// The download crawl over SFTP: walks the selected remote items on the connection's primary SFTP
// session, up to 24 folder reads at once, and plans where every file goes on the local disk.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/crawl_paths.hpp"
#include "core/crawl_records.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/ops/listing.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

inline constexpr std::size_t kCrawlReadsInFlight = 24;

// One folder still to read.
struct PendingRemoteDir {
    std::string root_remote;  // the selected folder it lies under
    std::string remote_path;  // the folder to read
    std::string root_local;   // the local path of root_remote
    std::string local_path;   // where the folder itself goes
    std::size_t depth = 0;    // levels below the selected folder
};

// What one crawl has found so far, and the listing step that records one folder's entries.
class SftpCrawlState {
public:
    SftpCrawlState(CrawlSink sink, const DownloadCrawlJob& job);

    // Records the entries in the server's order: files planned, folders planned and queued, the
    // ignored and the unjoinable left out. Fails only with the cancellation text.
    Status crawl_remote_listing(const PendingRemoteDir& folder, DirEntries& entries);

    void found_file(DownloadCrawlFile file);
    void found_folder(CrawlDirectory folder);
    // A found folder whose files stay out of the plan, with the reason.
    void unread_folder(const PendingRemoteDir& folder, std::string error);

    std::deque<PendingRemoteDir> queue;
    RemoteCrawlResult result;
    CrawlMarks marks;
    CrawlSink sink;

private:
    const DownloadCrawlJob& job_;
};

// The whole plan, or the first failure ("Download crawl cancelled by user", a selected path that
// cannot be read).
awaitable<Result<RemoteCrawlResult>> sftp_download_crawl(CrawlSink sink, std::shared_ptr<SftpSession> session,
                                                         DownloadCrawlJob job);

}  // namespace quillora
