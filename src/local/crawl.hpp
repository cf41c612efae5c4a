// The upload crawl: walks the selected local items, plans where every file goes on the server,
// leaves out what the ignore patterns match, and streams batches of found files as it walks.
// Blocking: run it on the blocking pool.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/crawl_records.hpp"
#include "core/result.hpp"

namespace quillora::local {

struct UploadCrawlJob {
    std::vector<std::string> paths;  // as the interface writes them
    std::string target_remote_dir;
    std::vector<std::string> ignore_patterns;
    std::optional<std::string> crawl_id;  // none: no batches
    CancelFlag cancel;                    // the cancel-all flag current when the crawl started
    CrawlMarks::Clock clock{};            // empty: the steady clock
};

// The whole plan, or "Upload crawl cancelled by user".
Result<LocalCrawlResult> upload_crawl(const CrawlSink& sink, const UploadCrawlJob& job);

// The remote folder the selected items go into: trimmed, "\" turned into "/", trailing "/" gone;
// and whether it names the server's root ("/", "//", "\").
struct UploadTarget {
    std::string base;
    bool is_root = false;
};
UploadTarget upload_target(std::string_view target_remote_dir);

}  // namespace quillora::local
