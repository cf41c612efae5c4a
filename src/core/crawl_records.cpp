/*
 * Throttles what a crawl reports while it runs. CrawlMarks remembers what was last sent and when;
 * the progress and batch reporters compare it with the current totals, and update it when they
 * send. The upload and download flushes share one template and differ only in sink and record
 * type.
 */
#include "core/crawl_records.hpp"

namespace quillora {

namespace {

template <class File, class Batch>
void flush_batch(const Sink<Batch>& sink, const std::optional<std::string>& crawl_id, const std::vector<File>& files,
                 std::uint64_t directories, CrawlMarks& marks, bool force) {
    if (!crawl_id) return;
    const std::uint64_t found = files.size();
    // batch_sent is an index into files, so between calls the list may only grow at its end. With
    // 70 files and 45 sent, 25 are unsent: too few to go by count, so they wait for the interval
    // or for force.
    if (marks.batch_sent >= found) return;
    const std::uint64_t unsent = found - marks.batch_sent;
    // The clock is read only when the count alone does not decide.
    if (!force && unsent < CRAWL_BATCH_MIN_FILES && marks.now() - marks.batch_at < CRAWL_BATCH_INTERVAL) return;
    Batch batch{
        *crawl_id, {files.begin() + static_cast<std::ptrdiff_t>(marks.batch_sent), files.end()}, found, directories};
    marks.batch_sent = found;
    marks.batch_at = marks.now();
    sink(batch);
}

}  // namespace

CrawlMarks CrawlMarks::start(Clock clock) {
    CrawlMarks marks;
    marks.clock = std::move(clock);
    // The clock must already be set here, as now() reads it.
    marks.progress_at = marks.batch_at = marks.now();
    return marks;
}

std::chrono::steady_clock::time_point CrawlMarks::now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

void send_crawl_progress(const CrawlSink& sink, std::string_view scan_type, std::uint64_t files,
                         std::uint64_t directories) {
    sink.progress(CrawlProgress{std::string(scan_type), files, directories});
}

void report_crawl_progress(const CrawlSink& sink, std::string_view scan_type, std::uint64_t files,
                           std::uint64_t directories, CrawlMarks& marks) {
    const std::uint64_t found = files + directories;
    // Held at 0 when the total is below the last reported one, as the unsigned difference would
    // wrap to a huge count.
    const std::uint64_t fresh = found > marks.progress_count ? found - marks.progress_count : 0;
    if (fresh < CRAWL_PROGRESS_MIN_ENTRIES) {
        const auto now = marks.now();
        // Once the interval has passed a report goes out even with nothing new.
        if (now - marks.progress_at < CRAWL_PROGRESS_INTERVAL) return;
        marks.progress_at = now;
    } else {
        marks.progress_at = marks.now();
    }
    marks.progress_count = found;
    send_crawl_progress(sink, scan_type, files, directories);
}

void flush_local_batch(const CrawlSink& sink, const std::optional<std::string>& crawl_id,
                       const std::vector<UploadCrawlFile>& files, std::uint64_t directories, CrawlMarks& marks,
                       bool force) {
    flush_batch(sink.local_batch, crawl_id, files, directories, marks, force);
}

void flush_remote_batch(const CrawlSink& sink, const std::optional<std::string>& crawl_id,
                        const std::vector<DownloadCrawlFile>& files, std::uint64_t directories, CrawlMarks& marks,
                        bool force) {
    flush_batch(sink.remote_batch, crawl_id, files, directories, marks, force);
}

}  // namespace quillora
