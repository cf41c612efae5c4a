/*
 * Turns the selected remote paths into a download plan in two phases. The first takes the paths
 * one by one: a path that can be listed is a folder, and one that cannot is checked with STAT and
 * planned as a file. Listing a folder records its entries and queues its sub-folders, which the
 * second phase reads concurrently until neither queued folders nor running reads remain. Both
 * phases write to one SftpCrawlState, which holds the queue, the result and the progress marks.
 * Cancellation is polled between steps and ends the crawl with a failure instead of a partial
 * plan.
 */
#include "sftp/crawl.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include <map>

#include "core/log.hpp"
#include "core/patterns.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

// A job without a cancel flag counts as not cancelled.
bool is_cancelled(const DownloadCrawlJob& job) { return job.cancel && job.cancel->load(); }

// "/srv/data" gives "data" and "notes" gives "notes", but "/srv/" would give "", so trailing
// slashes must be gone before the call.
std::string last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Trimmed, trailing "/" gone; "" for a path to skip.
std::string clean_selected(std::string_view path) {
    // "/srv/data//" becomes "/srv/data"; "/" alone becomes "" and is therefore skipped by the
    // crawl.
    std::string text(trim_unicode_space(path));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The top four bits of a POSIX mode hold the file type: 0x41ED (drwxr-xr-x) masks to 0x4000, a
// directory, while a symbolic link masks to 0xA000. An entry sent without permissions counts as a
// file.
bool is_listed_folder(const sftp::Attributes& attrs) {
    return attrs.permissions && (*attrs.permissions & 0xF000u) == 0x4000u;
}

// A finished folder read, by its number; the outcome is none when its task ended abnormally.
using ReadOutcome = std::optional<std::pair<PendingRemoteDir, Result<DirEntries>>>;
using ReadChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, ReadOutcome)>;

// Reads in flight, each with the signal that aborts it. The completion keeps its signal alive, so
// a read that outlives the crawl never touches freed memory.
class FolderReads {
public:
    // The channel's capacity equals the limit on reads in flight, which is what lets a completion
    // send without waiting. done_ is built from executor_, so executor_ must stay declared before
    // it.
    FolderReads(asio::any_io_executor executor, std::shared_ptr<SftpSession> session)
        : executor_(std::move(executor)),
          session_(std::move(session)),
          done_(std::make_shared<ReadChannel>(executor_, kCrawlReadsInFlight)) {}

    // Counts the reads whose outcome next() has not yet taken, including finished ones still in
    // the channel. Keeping this at or below kCrawlReadsInFlight, as the caller does, keeps the
    // channel from overflowing.
    std::size_t size() const { return signals_.size(); }

    void start(PendingRemoteDir folder) {
        const std::size_t number = next_++;
        auto signal = std::make_shared<asio::cancellation_signal>();
        signals_.emplace(number, signal);
        auto task = read_remote_dir_task(session_, std::move(folder));
        // Holds its own reference to the channel, so a read that completes after this object is
        // gone still has somewhere to send.
        auto finished = [done = done_, signal, number](std::exception_ptr error,
                                                       std::pair<PendingRemoteDir, Result<DirEntries>> outcome) {
            // Room for every read in flight: never waits, never drops.
            done->try_send(boost::system::error_code{}, number,
                           error ? ReadOutcome{} : ReadOutcome{std::move(outcome)});
        };
        // co_spawn takes the cancellation slot from its completion handler, so binding it here is
        // what makes an emit on the signal reach the running read.
        asio::co_spawn(executor_, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(finished)));
    }

    // Gives outcomes in the order the reads finish, not the order they started. Erasing the number
    // frees a place for another read. Call it only while size() is above 0, since otherwise no
    // send would ever wake it.
    awaitable<ReadOutcome> next() {
        auto [ec, number, outcome] = co_await done_->async_receive(asio::as_tuple(use_awaitable));
        signals_.erase(number);
        if (ec) co_return ReadOutcome{};
        co_return std::move(outcome);
    }

    // Ends every read in flight; their answers go nowhere.
    void abort() {
        // A completion only sends to the channel and leaves signals_ alone, so emitting inside the
        // loop cannot disturb the iteration.
        for (auto& [number, signal] : signals_) signal->emit(asio::cancellation_type::terminal);
        signals_.clear();
    }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<SftpSession> session_;
    std::shared_ptr<ReadChannel> done_;
    std::map<std::size_t, std::shared_ptr<asio::cancellation_signal>> signals_;
    std::size_t next_ = 0;
};

// The queued folders, up to kCrawlReadsInFlight at once; sub-trees are recorded in the order
// their reads finish. Runs on a strand with its reads, so that it may abort them.
awaitable<Status> read_queued_folders(SftpCrawlState& state, std::shared_ptr<SftpSession> session,
                                      const DownloadCrawlJob& job) {
    // The executor here is the strand the caller spawned this on, so the reads started through it
    // share that strand.
    FolderReads reads(co_await asio::this_coro::executor, std::move(session));
    // An empty queue is not the end while a read is running, because its listing may queue more
    // folders.
    while (!state.queue.empty() || reads.size() > 0) {
        if (is_cancelled(job)) {
            reads.abort();
            co_return fail(std::string(kDownloadCrawlCancelled));
        }
        // Refills the free places before waiting: with 30 folders queued, the first round starts
        // 24, and each read that finishes then makes room for one of the other 6.
        while (reads.size() < kCrawlReadsInFlight && !state.queue.empty()) {
            PendingRemoteDir folder = std::move(state.queue.front());
            state.queue.pop_front();
            // A folder past the walk limits takes no place among the reads; it is recorded as
            // unread with the reason, and its contents are not visited.
            if (walk_too_deep(folder.depth, folder.remote_path)) {
                state.unread_folder(folder, walk_too_deep_text(folder.remote_path));
                continue;
            }
            reads.start(std::move(folder));
        }
        // Reached with no reads when the last queued folders were all too deep. Waiting would then
        // hang; going round again ends the loop.
        if (reads.size() == 0) continue;
        auto outcome = co_await reads.next();
        if (!outcome) continue;
        auto& [folder, listing] = *outcome;
        // An unreadable folder below the selected level does not fail the crawl: it is noted with
        // its error and the walk goes on.
        if (!listing) {
            log_warn(kTarget, "Failed to read remote directory '{}': {}", sanitize_utf8(folder.remote_path),
                     listing.error());
            state.unread_folder(folder, std::move(listing.error()));
            continue;
        }
        if (auto listed = state.crawl_remote_listing(folder, *listing); !listed) {
            reads.abort();
            co_return listed;
        }
    }
    co_return Status{};
}

}  // namespace

// Keeps a reference to the job, so the job must outlive this object.
SftpCrawlState::SftpCrawlState(CrawlSink sink, const DownloadCrawlJob& job)
    : marks(CrawlMarks::start()), sink(std::move(sink)), job_(job) {}

// The file is stored before the reports so that their counts include it.
void SftpCrawlState::found_file(DownloadCrawlFile file) {
    result.files.push_back(std::move(file));
    report_crawl_progress(sink, kScanDownload, result.files.size(), result.directories.size(), marks);
    flush_remote_batch(sink, job_.crawl_id, result.files, result.directories.size(), marks, false);
}

// A queued folder that ends up here was already recorded by found_folder, so it appears in both
// lists of the result.
void SftpCrawlState::unread_folder(const PendingRemoteDir& folder, std::string error) {
    result.unread_directories.push_back({sanitize_utf8(folder.remote_path), sanitize_utf8(folder.local_path),
                                         sanitize_utf8(last_segment(folder.remote_path)), sanitize_utf8(error)});
}

void SftpCrawlState::found_folder(CrawlDirectory folder) {
    result.directories.push_back(std::move(folder));
    report_crawl_progress(sink, kScanDownload, result.files.size(), result.directories.size(), marks);
    flush_remote_batch(sink, job_.crawl_id, result.files, result.directories.size(), marks, false);
}

// With root_remote "/srv/data" and remote_path "/srv/data/logs", the entry "a.txt" gives the child
// "/srv/data/logs/a.txt" and the relative path "logs/a.txt". That relative path serves both the
// ignore patterns and the local path under root_local.
Status SftpCrawlState::crawl_remote_listing(const PendingRemoteDir& folder, DirEntries& entries) {
    std::string_view base = folder.remote_path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    for (auto& entry : entries) {
        if (is_cancelled(job_)) return fail(std::string(kDownloadCrawlCancelled));
        // Following these would queue the folder itself or its parent again.
        if (entry.name == "." || entry.name == "..") continue;
        if (!is_joinable_name(entry.name)) {
            warn_unjoinable_name(kTarget, folder.remote_path, entry.name);
            continue;
        }
        std::string child = std::string(base) + "/" + entry.name;
        std::string_view relative = child;
        if (relative.starts_with(folder.root_remote)) relative.remove_prefix(folder.root_remote.size());
        while (relative.starts_with('/')) relative.remove_prefix(1);
        // Runs before anything is queued, so an ignored folder drops out with its whole sub-tree.
        if (match_ignore_pattern(entry.name, relative, job_.ignore_patterns)) continue;
        auto local = join_under_root(folder.root_local, relative);
        if (!local) {
            warn_unjoinable_name(kTarget, folder.remote_path, entry.name);
            continue;
        }
        // Links below the selected level are files: never followed.
        if (is_listed_folder(entry.attrs)) {
            // The queue keeps the path as the server sent it, because later requests must name
            // that exact path; only the recorded copies are sanitized. Both roots pass down
            // unchanged, so relative paths at every depth start from the same selected folder.
            queue.push_back({folder.root_remote, child, folder.root_local, *local, folder.depth + 1});
            found_folder({sanitize_utf8(child), sanitize_utf8(*local), sanitize_utf8(entry.name)});
        } else {
            found_file(
                {sanitize_utf8(child), sanitize_utf8(*local), sanitize_utf8(entry.name), entry.attrs.size.value_or(0)});
        }
    }
    return {};
}

// Takes the job by value: the coroutine's own copy stays alive for the state and the queued reads,
// which only refer to it.
awaitable<Result<RemoteCrawlResult>> sftp_download_crawl(CrawlSink sink, std::shared_ptr<SftpSession> session,
                                                         DownloadCrawlJob job) {
    const DownloadTarget target = download_target(job.target_local_dir);
    SftpCrawlState state(std::move(sink), job);
    send_crawl_progress(state.sink, kScanDownload, 0, 0);

    // The selected paths, one after the other.
    for (const auto& requested : job.paths) {
        if (is_cancelled(job)) co_return fail(std::string(kDownloadCrawlCancelled));
        const std::string path = clean_selected(requested);
        if (path.empty()) continue;
        // The listing is tried without asking for the type first, so a folder needs no STAT and
        // only a path that fails to list costs the extra request.
        auto read = co_await read_remote_dir(*session, path);
        if (read) {
            const std::string name = last_segment(path);
            if (!is_joinable_name(name)) {
                warn_unjoinable_name(kTarget, path, name);
                continue;
            }
            const std::string local = top_level_local_path(target, name);
            // Recorded ahead of its entries, so a parent comes before its children in the plan.
            // Here the folder is its own root, at depth 0.
            state.found_folder({sanitize_utf8(path), sanitize_utf8(local), sanitize_utf8(name)});
            if (auto listed = state.crawl_remote_listing({path, path, local, local, 0}, *read); !listed)
                co_return fail(listed.error());
            continue;
        }
        // Tells a file from a folder that could not be read. An unreadable selected folder fails
        // the whole crawl, unlike one found deeper down.
        const auto stat_reply = co_await sftp_stat(*session, path, sftp_transfer::answer_limit());
        auto attrs = sftp::expect_attrs(stat_reply);
        if (!attrs)
            co_return fail(fmt::format("Failed to access remote path '{}' (read_dir: {}, stat: {})", path,
                                       read.error().message, attrs.error()));
        if (attrs->is_dir())
            co_return fail(fmt::format("Failed to read remote directory '{}': {}", path, read.error().message));
        const std::string name = last_segment(path);
        if (!is_joinable_name(name)) {
            warn_unjoinable_name(kTarget, path, name);
            continue;
        }
        // A selected file has no folder above it in the plan, so its name also serves as the
        // relative path.
        if (match_ignore_pattern(name, name, job.ignore_patterns)) continue;
        state.found_file({sanitize_utf8(path), sanitize_utf8(top_level_local_path(target, name)), sanitize_utf8(name),
                          attrs->size.value_or(0)});
    }

    // The strand keeps the walk and its reads from running at the same time even on a
    // multi-threaded executor, so the signals and the crawl state need no lock.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto queued = read_queued_folders(state, session, job);
    if (auto walked = co_await asio::co_spawn(strand, std::move(queued), use_awaitable); !walked)
        co_return fail(walked.error());

    // The last flush, the only one passing true, comes after the walk has added its final file and
    // is left out on cancellation.
    if (!is_cancelled(job))
        flush_remote_batch(state.sink, job.crawl_id, state.result.files, state.result.directories.size(), state.marks,
                           true);
    send_crawl_progress(state.sink, kScanDownload, state.result.files.size(), state.result.directories.size());
    // Catches a cancel that arrived after the walk's last check, so that no plan is returned for
    // it.
    if (is_cancelled(job)) co_return fail(std::string(kDownloadCrawlCancelled));
    co_return std::move(state.result);
}

}  // namespace quillora
