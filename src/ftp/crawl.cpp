#include "ftp/crawl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "core/crawl_paths.hpp"
#include "core/log.hpp"
#include "core/patterns.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"
#include "ftp/listing_parser.hpp"
#include "ftp/ops.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::ftp";

// A connection the crawl owns, counted in use in the pool, with the folder it stood in when taken:
// it goes back there before it returns to the pool, so later relative commands act where they did.
class HeldConnection {
public:
    HeldConnection(FtpConnectionPool& pool, PooledFtpConnection entry) : pool_(&pool), entry_(std::move(entry)) {
        auto pwd = entry_->connection->pwd();
        home_ = pwd ? *pwd : "/";
    }
    HeldConnection(HeldConnection&& other) noexcept
        : pool_(other.pool_),
          entry_(std::exchange(other.entry_, std::nullopt)),
          home_(std::move(other.home_)),
          moved_(other.moved_) {}
    HeldConnection& operator=(HeldConnection&&) = delete;
    // Given up without QUIT when nobody handed it back, as after an abnormal failure.
    ~HeldConnection() { discard(); }

    FtpConnection& connection() { return entry_->connection; }
    FtpClient& client() { return *entry_->connection.client; }
    const std::string& home() const { return home_; }
    void mark_moved() { moved_ = true; }

    void give_back() {
        if (!entry_) return;
        if (moved_) (void)client().cwd(home_);
        ftp_pool_return(*pool_, std::move(*entry_));
        entry_.reset();
    }
    void discard() {
        if (!entry_) return;
        ftp_pool_discard(*pool_);
        entry_.reset();  // closed without QUIT
    }
    void end(bool cancelled) { cancelled ? discard() : give_back(); }

private:
    FtpConnectionPool* pool_;
    std::optional<PooledFtpConnection> entry_;
    std::string home_;
    bool moved_ = false;
};

bool raised(const CancelFlag& flag) { return flag && flag->load(); }

// A requested path made absolute against the folder the connection stood in, so that a probe's
// CWD never changes what the next relative path names.
std::string absolute_from(const std::string& home, const std::string& path) {
    if (path.starts_with('/')) return path;
    return home.ends_with('/') ? home + path : home + "/" + path;
}

std::string trimmed_clean(std::string_view path) {
    std::string text(trim_unicode_space(path));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string after_last_slash(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Everything the workers share; the state and the failure under `work.mutex`.
struct CrawlContext {
    CrawlContext(const CrawlSink& crawl_sink, const FtpDownloadCrawlJob& crawl_job)
        : sink(crawl_sink), job(crawl_job), work([this] { return stopping(); }) {}

    const CrawlSink& sink;
    const FtpDownloadCrawlJob& job;
    FtpCrawlWork work;
    FtpCrawlState& state = work.state;
    std::optional<std::string> worker_failure{};  // the first abnormal failure of a worker
    std::atomic<bool> failed{false};              // set with it: every worker stops

    bool stopping() const { return raised(job.cancel_flag) || failed.load(); }

    void record_failure(std::string text) {
        {
            std::lock_guard lock(work.mutex);
            if (!worker_failure) worker_failure = std::move(text);
            failed = true;
        }
        work.wake_all();
    }
};

// The progress and batch rules over the shared state; the caller holds the lock when workers run.
void report_state(CrawlContext& ctx) {
    FtpCrawlState& s = ctx.state;
    report_crawl_progress(ctx.sink, kScanDownload, s.files.size(), s.directory_count, s.marks);
    flush_remote_batch(ctx.sink, ctx.job.crawl_id, s.files, s.directory_count, s.marks, false);
}

void note_unread(FtpCrawlState& state, const FtpCrawlFolder& folder, std::string_view reason) {
    state.unread.push_back({sanitize_utf8(folder.remote_dir), sanitize_utf8(folder.local_dir),
                            sanitize_utf8(after_last_slash(folder.remote_dir)), sanitize_utf8(reason)});
}

void note_unlisted(FtpCrawlState& state, std::string reason) {
    ++state.unlisted;
    state.unlisted_reason = std::move(reason);
}

// A listing on an owned connection, which may leave it in the listed folder (LIST needs CWD).
FtpResult<std::vector<RemoteFileEntry>> list_on(HeldConnection& held, const std::string& folder,
                                                std::atomic<std::uint8_t>& memo) {
    auto listed = ftp_list_entries(held.connection(), folder, memo);
    if (memo.load() != kMlsdSupported) held.mark_moved();
    return listed;
}

class Worker {
public:
    Worker(CrawlContext& ctx, std::optional<HeldConnection> slot) : ctx_(ctx), slot_(std::move(slot)) {}

    // Never throws: an abnormal failure stops every worker and the crawl reports it.
    void run() noexcept {
        try {
            loop();
            if (slot_) slot_->end(raised(ctx_.job.cancel_flag));
        } catch (...) {
            slot_.reset();
            ctx_.record_failure(describe_exception(std::current_exception()));
        }
    }

private:
    void loop() {
        for (;;) {
            if (ctx_.stopping()) return;
            // A connection only once there is work.
            if (!slot_ && !(ctx_.work.wait_for_folder() && checkout())) return;
            auto claim = ctx_.work.take();
            if (!claim) return;
            std::vector<RemoteFileEntry> entries = list(claim->folder);
            std::vector<DownloadCrawlFile> files;
            std::vector<CrawlSubfolder> subfolders;
            for (const auto& entry : entries) {
                if (raised(ctx_.job.cancel_flag)) break;
                auto kind = classify_crawl_entry(claim->folder, entry, ctx_.job.ignore_patterns);
                if (auto* file = std::get_if<DownloadCrawlFile>(&kind)) files.push_back(std::move(*file));
                if (auto* sub = std::get_if<CrawlSubfolder>(&kind)) subfolders.push_back(std::move(*sub));
            }
            ctx_.work.merge(std::move(*claim), std::move(files), std::move(subfolders), [this] { report_state(ctx_); });
            if (!slot_) return;
        }
    }

    bool checkout() {
        auto taken = ftp_checkout_connection(*ctx_.job.pool, ctx_.job.connect, ctx_.job.open_options);
        if (!taken) {
            std::lock_guard lock(ctx_.work.mutex);
            ctx_.state.unlisted_reason = taken.error().text;
            return false;
        }
        slot_.emplace(*ctx_.job.pool, std::move(*taken));
        return true;
    }

    // A lost connection gets one new connection and one more listing; a folder the server refuses
    // yields nothing. A folder that could not be listed for want of a connection is counted.
    std::vector<RemoteFileEntry> list(const FtpCrawlFolder& folder) {
        if (walk_too_deep(folder.depth, folder.remote_dir))
            return unread(folder, walk_too_deep_text(folder.remote_dir));
        auto& memo = *ctx_.job.listing_memo;
        auto listed = list_on(*slot_, folder.remote_dir, memo);
        if (listed) return std::move(*listed);
        if (!is_lost_connection(listed.error())) return unread(folder, listed.error().text);
        slot_->discard();
        slot_.reset();
        std::string reason = listed.error().text;
        if (checkout()) {
            auto again = list_on(*slot_, folder.remote_dir, memo);
            if (again) return std::move(*again);
            if (!is_lost_connection(again.error())) return unread(folder, again.error().text);
            reason = again.error().text;
            slot_->discard();
            slot_.reset();
        }
        std::lock_guard lock(ctx_.work.mutex);
        note_unlisted(ctx_.state, std::move(reason));
        return {};
    }

    std::vector<RemoteFileEntry> unread(const FtpCrawlFolder& folder, std::string_view reason) {
        std::lock_guard lock(ctx_.work.mutex);
        note_unread(ctx_.state, folder, reason);
        return {};
    }

    CrawlContext& ctx_;
    std::optional<HeldConnection> slot_;
};

// Five workers over one queue: four started threads and the calling thread with the driver's
// connection. Returns once all have stopped.
void ftp_crawl_remote(CrawlContext& ctx, HeldConnection connection) {
    std::vector<std::thread> threads;
    threads.reserve(kFtpCrawlStartedWorkers);
    try {
        for (std::size_t i = 0; i < kFtpCrawlStartedWorkers; ++i)
            threads.emplace_back([&ctx] { Worker(ctx, std::nullopt).run(); });
    } catch (...) {
        // A thread that cannot start: the started ones stop with the driver's failure.
        ctx.record_failure(describe_exception(std::current_exception()));
    }
    Worker(ctx, std::move(connection)).run();
    for (auto& t : threads) t.join();
}

// The sequential walk on the session's own connection, one folder per hold of its lock; the
// connection is back in its folder before each release.
void walk_on_session(CrawlContext& ctx, const std::string& home) {
    FtpCrawlState& s = ctx.state;
    while (!s.queue.empty()) {
        if (raised(ctx.job.cancel_flag)) return;
        FtpCrawlFolder folder = std::move(s.queue.front());
        s.queue.pop_front();
        if (walk_too_deep(folder.depth, folder.remote_dir)) {
            note_unread(s, folder, walk_too_deep_text(folder.remote_dir));
            continue;
        }
        FtpResult<std::vector<RemoteFileEntry>> listed;
        {
            auto guard = lock_mutex_blocking(ctx.job.session_connection->mutex);
            FtpConnection& connection = ctx.job.session_connection->connection;
            listed = ftp_list_entries(connection, folder.remote_dir, *ctx.job.listing_memo);
            if (ctx.job.listing_memo->load() != kMlsdSupported) (void)connection->cwd(home);
        }
        if (!listed) {
            if (is_lost_connection(listed.error()))
                note_unlisted(s, listed.error().text);
            else
                note_unread(s, folder, listed.error().text);
            continue;
        }
        for (const auto& entry : *listed) {
            if (raised(ctx.job.cancel_flag)) break;
            auto kind = classify_crawl_entry(folder, entry, ctx.job.ignore_patterns);
            if (auto* file = std::get_if<DownloadCrawlFile>(&kind)) {
                s.files.push_back(std::move(*file));
            } else if (auto* sub = std::get_if<CrawlSubfolder>(&kind)) {
                ++s.directory_count;
                s.directories.push_back(std::move(sub->directory));
                s.queue.push_back(std::move(sub->folder));
            } else {
                continue;
            }
            report_state(ctx);
        }
    }
}

// The connection a crawl probes on: owned (pooled or fresh) or the session's own.
class ProbeConnection {
public:
    ProbeConnection(CrawlContext& ctx, std::optional<HeldConnection> owned) : ctx_(ctx), owned_(std::move(owned)) {
        if (!owned_) {
            auto guard = lock_mutex_blocking(ctx_.job.session_connection->mutex);
            auto pwd = ctx_.job.session_connection->connection->pwd();
            session_home_ = pwd ? *pwd : "/";
        }
    }

    bool owned() const { return owned_.has_value(); }
    const std::string& home() const { return owned_ ? owned_->home() : session_home_; }
    std::optional<HeldConnection>& held() { return owned_; }

    struct Probe {
        enum class Kind { Nothing, Folder, File } kind = Kind::Nothing;
        std::string reported;   // a folder's PWD
        std::string unique_id;  // a folder's id, where MLST names one
        std::uint64_t size = 0;
    };

    // A folder when CWD takes it, else a file when SIZE answers; the connection goes back to its
    // folder after a CWD. Fails only when TYPE I is refused on an owned connection.
    FtpResult<Probe> probe(const std::string& path) {
        if (owned_) return probe_on(owned_->client(), true, path);
        auto guard = lock_mutex_blocking(ctx_.job.session_connection->mutex);
        return probe_on(*ctx_.job.session_connection->connection.client, false, path);
    }

    // The session connection back home, image type in force.
    void restore_session() {
        if (owned_) return;
        auto guard = lock_mutex_blocking(ctx_.job.session_connection->mutex);
        FtpConnection& connection = ctx_.job.session_connection->connection;
        (void)connection->cwd(session_home_);
        (void)connection->set_type_image();
    }

private:
    // SIZE wants image type: an owned connection fails without it, the session connection's
    // TYPE I is sent every time and its refusal left to SIZE.
    FtpResult<Probe> probe_on(FtpClient& client, bool owned, const std::string& target) {
        Probe probe;
        if (client.cwd(target)) {
            auto pwd = client.pwd();
            probe.kind = Probe::Kind::Folder;
            probe.reported = pwd ? *pwd : target;
            (void)client.cwd(home());
            if (ctx_.job.listing_memo->load() != kMlsdUnsupported) {
                client.request_unique_fact();
                if (auto facts = client.command("MLST " + probe.reported, {250}))
                    probe.unique_id = mlst_unique_fact(facts->text).value_or("");
            }
            return probe;
        }
        if (owned) {
            if (auto typed = client.use_type(FtpTransferType::Image); !typed) return ftp_fail(typed.error());
        } else {
            (void)client.set_type_image();
        }
        auto size = client.size(target);
        if (size) {
            probe.kind = Probe::Kind::File;
            probe.size = *size;
        }
        return probe;
    }

    CrawlContext& ctx_;
    std::optional<HeldConnection> owned_;
    std::string session_home_;
};

}  // namespace

bool FtpCrawlWork::waiting_is_over() const { return !state.queue.empty() || state.active_workers == 0 || stopping_(); }

bool FtpCrawlWork::wait_for_folder() {
    std::unique_lock lock(mutex);
    while (!waiting_is_over()) wakeup_.wait_for(lock, kFtpCrawlWait);
    return !stopping_() && !state.queue.empty();
}

std::optional<FtpCrawlWork::Claim> FtpCrawlWork::take() {
    std::unique_lock lock(mutex);
    while (!waiting_is_over()) wakeup_.wait_for(lock, kFtpCrawlWait);
    if (stopping_() || state.queue.empty()) {
        // Stopping, or the walk is complete: the others learn it now.
        wakeup_.notify_all();
        return std::nullopt;
    }
    Claim claim(*this, std::move(state.queue.front()));
    state.queue.pop_front();
    ++state.active_workers;
    return claim;
}

void FtpCrawlWork::merge(Claim claim, std::vector<DownloadCrawlFile> files, std::vector<CrawlSubfolder> subfolders,
                         const std::function<void()>& report) {
    {
        std::lock_guard lock(mutex);
        state.directory_count += subfolders.size();
        for (auto& sub : subfolders) {
            state.queue.push_back(std::move(sub.folder));
            state.directories.push_back(std::move(sub.directory));
        }
        for (auto& file : files) state.files.push_back(std::move(file));
        report();
    }
    // The claim ends here, findings in or not.
}

void FtpCrawlWork::release() {
    {
        std::lock_guard lock(mutex);
        if (state.active_workers > 0) --state.active_workers;
    }
    wakeup_.notify_all();
}

CrawlEntryKind classify_crawl_entry(const FtpCrawlFolder& folder, const RemoteFileEntry& entry,
                                    const std::vector<std::string>& ignore_patterns) {
    if (entry.name == "." || entry.name == "..") return CrawlSkip{};
    if (!is_joinable_name(entry.name)) {
        warn_unjoinable_name(kTarget, folder.remote_dir, entry.name);
        return CrawlSkip{};
    }
    std::string_view relative = entry.path;
    if (relative.starts_with(folder.root_path))
        relative.remove_prefix(folder.root_path.size());
    else if (relative.starts_with(folder.requested_path))
        relative.remove_prefix(folder.requested_path.size());
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (match_ignore_pattern(entry.name, relative, ignore_patterns)) return CrawlSkip{};
    auto local = join_under_root(folder.local_root, relative);
    if (!local) {
        warn_unjoinable_name(kTarget, folder.remote_dir, entry.name);
        return CrawlSkip{};
    }
    if (entry.is_dir) {
        std::vector<std::string> ids = folder.ancestor_ids;
        if (!entry.unique_id.empty()) {
            if (std::ranges::find(ids, entry.unique_id) != ids.end()) {
                log_warn(kTarget, "Skipped the folder '{}': the server names it as a folder it lies in",
                         sanitize_utf8(entry.path));
                return CrawlSkip{};
            }
            ids.push_back(entry.unique_id);
        }
        return CrawlSubfolder{{entry.path, *local, entry.name},
                              {folder.root_path, folder.requested_path, folder.local_root, entry.path, std::move(ids),
                               *local, folder.depth + 1}};
    }
    return DownloadCrawlFile{entry.path, std::move(*local), entry.name, entry.size};
}

Result<RemoteCrawlResult> ftp_download_crawl(const CrawlSink& sink, FtpDownloadCrawlJob job) {
    send_crawl_progress(sink, kScanDownload, 0, 0);
    CrawlContext ctx(sink, job);
    ctx.state.marks = CrawlMarks::start();

    std::optional<HeldConnection> owned;
    if (auto taken = ftp_checkout_connection(*job.pool, job.connect, job.open_options))
        owned.emplace(*job.pool, std::move(*taken));
    ProbeConnection probes(ctx, std::move(owned));
    const DownloadTarget target{job.local_base, job.local_base_is_root};
    FtpCrawlState& s = ctx.state;

    for (const auto& requested : job.paths) {
        if (raised(job.cancel_flag)) break;
        const std::string clean = trimmed_clean(requested);
        if (clean.empty()) continue;
        const std::string path = absolute_from(probes.home(), clean);
        auto probe = probes.probe(path);
        if (!probe) {
            probes.held()->discard();
            return fail(fmt::format("FTP failed to set transfer mode: {}", probe.error().text));
        }
        using Kind = ProbeConnection::Probe::Kind;
        if (probe->kind == Kind::Nothing) continue;
        const std::string name = after_last_slash(path);
        if (!is_joinable_name(name)) {
            warn_unjoinable_name(kTarget, path, name);
            continue;
        }
        const std::string local = top_level_local_path(target, name);
        if (probe->kind == Kind::File) {
            if (match_ignore_pattern(name, name, job.ignore_patterns)) continue;
            s.files.push_back({path, local, name, probe->size});
            report_state(ctx);
            continue;
        }
        const std::string folder = probe->reported.empty() ? path : probe->reported;
        std::string root = probe->reported;
        while (!root.empty() && root.back() == '/') root.pop_back();
        ++s.directory_count;
        s.directories.push_back({folder, local, name});
        std::vector<std::string> ids;
        if (!probe->unique_id.empty()) ids.push_back(probe->unique_id);
        s.queue.push_back({root, path, local, folder, std::move(ids), local, 0});
    }

    if (!s.queue.empty() && !raised(job.cancel_flag)) {
        if (probes.owned()) {
            HeldConnection connection = std::move(*probes.held());
            probes.held().reset();
            ftp_crawl_remote(ctx, std::move(connection));
        } else {
            walk_on_session(ctx, probes.home());
        }
    }

    if (probes.held()) probes.held()->end(raised(job.cancel_flag));
    probes.held().reset();
    probes.restore_session();
    if (ctx.worker_failure) return fail("Worker thread error: " + *ctx.worker_failure);

    const bool cancelled = raised(job.cancel_flag);
    // Folders still queued when no worker could keep a connection were never listed.
    if (!cancelled && !s.queue.empty()) {
        s.unlisted += s.queue.size();
        if (s.unlisted_reason.empty()) s.unlisted_reason = "no connection to the server";
    }
    const bool complete = cancelled || s.unlisted == 0;
    if (!cancelled && complete) flush_remote_batch(sink, job.crawl_id, s.files, s.directory_count, s.marks, true);
    send_crawl_progress(sink, kScanDownload, s.files.size(), s.directory_count);
    if (cancelled) return fail(std::string(kDownloadCrawlCancelled));
    if (!complete)
        return fail(fmt::format("Download crawl incomplete: {} folders could not be listed: {}", s.unlisted,
                                s.unlisted_reason));
    return RemoteCrawlResult{std::move(s.files), std::move(s.directories), std::move(s.unread)};
}

}  // namespace quillora
