/*
 * Implements the RemoteFiles interface over one shared FtpSession, mostly by passing a call to an
 * ftp_* coroutine and converting its answer to the interface's result types. Liveness checks and
 * crawls are blocking work, so they go through run_blocking with copies of the session's shared
 * pointers. Removal takes two tasks: one does the work and posts its Status to a Oneshot, the
 * other waits for it up to a deadline, and a stop flag ties their lifetimes together. Symlink
 * creation and folder sizes answer with a fixed failure.
 */
#include "ftp/remote_files.hpp"

#include <fmt/format.h>

#include "core/crawl_paths.hpp"
#include "core/deletion_timings.hpp"
#include "core/listing.hpp"
#include "core/oneshot.hpp"
#include "core/patterns.hpp"
#include "core/remote_paths.hpp"
#include "core/text.hpp"
#include "ftp/crawl.hpp"
#include "ftp/local_transfer.hpp"
#include "ftp/manage_ops.hpp"
#include "ftp/ops.hpp"
#include "ftp/remote_ops.hpp"
#include "ftp/remote_streams.hpp"
#include "ftp/transfer.hpp"

namespace quillora {
namespace {

// Ties the stop flag to a scope: the destructor runs on a normal return, on an exception and when
// a suspended coroutine frame is destroyed by a cancellation. After a normal finish the flag is
// raised too, which changes nothing because the removal has already ended.
struct RaiseOnExit {
    FtpStopFlag flag;
    ~RaiseOnExit() { flag->store(true); }
};

// Runs detached from the coroutine that waits for it, so it owns all it touches: the shared
// session, the path, the flag and the result channel. That keeps them valid when the waiter has
// already given up.
awaitable<void> deliver_removal(std::shared_ptr<FtpSession> session, bool folder, std::string path, FtpStopFlag stop,
                                std::shared_ptr<Oneshot<Status>> out) {
    // No co_await inside ?: here: g++ 12 destroys the unused branch's temporaries too.
    Status done;
    if (folder)
        done = co_await ftp_remove_dir(*session, std::move(path), std::move(stop));
    else
        done = co_await ftp_remove_file(*session, std::move(path), std::move(stop));
    // Does not suspend, so the task can end even when nobody is left to receive the result.
    out->try_send(boost::system::error_code{}, std::move(done));
}

// The removal is blocking work that only its stop flag halts, so it runs in a task of its own: a
// deadline or a cancellation answers at once, and the flag, raised on the way out, stops it.
awaitable<Status> removal_within(std::shared_ptr<FtpSession> session, bool folder, std::string path, FtpStopFlag stop) {
    const auto limit = folder ? deletion_timings().ftp_dir : deletion_timings().ftp_file;
    // Built before `path` is moved into the removal task below; afterwards the name would be gone
    // from the message.
    std::string timeout_text = folder ? fmt::format("FTP remove_dir timed out for '{}'", path)
                                      : fmt::format("FTP remove_file timed out after 15s for '{}'", path);
    // Shared between both tasks, since either may finish first: the waiter on a timeout, the
    // worker on a quick removal. The capacity of one lets the result be stored before the waiter
    // starts to receive.
    auto out = std::make_shared<Oneshot<Status>>(co_await asio::this_coro::executor, 1);
    spawn_task(deliver_removal(std::move(session), folder, std::move(path), std::move(stop), out));
    auto done = co_await receive_within<Status>(*out, limit);
    // No result within the limit becomes the timeout text. A removal that failed in time takes the
    // next line instead and keeps its own error.
    if (!done) co_return fail(std::move(timeout_text));
    co_return std::move(*done);
}

// The mode is read in a statement of its own because a braced list is evaluated left to right:
// inside it, `job` would be moved away before its ftp_mode was parsed.
FtpTransferJob ftp_job(FileTransferJob job) {
    const FtpTransferMode mode = parse_ftp_transfer_mode(job.ftp_mode);
    return {std::move(job), mode};
}

// The member coroutines read session_ through `this` once they run, so this object must outlive
// the awaitables it hands out.
class FtpRemoteFiles final : public RemoteFiles {
public:
    explicit FtpRemoteFiles(std::shared_ptr<FtpSession> session) : session_(std::move(session)) {}

    // Callers must expect null here: an FTP session has no SSH session behind it.
    std::shared_ptr<SshSession> shell() const override { return nullptr; }

    awaitable<bool> ping() override {
        // Copies the shared pointer instead of capturing `this`, so the connection slot stays
        // alive while the blocking call uses it.
        auto keepalive = [connection = session_->connection] { return ftp_keepalive(*connection); };
        auto alive = co_await run_blocking(std::move(keepalive));
        // A keepalive that answers false and a blocking task that fails are treated alike: both
        // lead to one reconnect, whose outcome is the answer. A true result can therefore mean
        // that the connection is a new one.
        if (alive && *alive) co_return true;
        auto reconnected = co_await ftp_reconnect(*session_);
        co_return reconnected.has_value();
    }

    awaitable<Result<std::shared_ptr<JsonSource>>> list_json(std::string path) override {
        auto listing = co_await ftp_list_reconnecting(*session_, path, true);
        if (!listing) co_return fail(listing.error().text);
        // A reply that is already complete is passed on as it is; otherwise one is built from the
        // folder and its entries.
        if (listing->reply) co_return std::move(listing->reply);
        co_return listing_reply(std::move(listing->folder), std::move(listing->entries));
    }

    awaitable<Result<std::string>> resolve_path(std::string path) override {
        co_return co_await ftp_resolve_path(*session_, path);
    }

    awaitable<Result<SymlinkInfo>> resolve_link(std::string path, std::optional<std::string> listed_target) override {
        const std::string link(trim_unicode_space(path));
        if (link.empty()) co_return fail(kEmptySymlinkPath);
        // A missing or blank listed target leaves this empty, and the lookup then has just the
        // link itself to go by. A target that is present is resolved against the link's path
        // first.
        std::optional<std::string> joined;
        if (listed_target && !trim_unicode_space(*listed_target).empty())
            joined = resolve_symlink_target(link, *listed_target);
        co_return co_await ftp_resolve_link(*session_, link, std::move(joined));
    }

    // FTP reads whole files into memory under its own bound, whatever the caller's.
    awaitable<Result<std::vector<std::uint8_t>>> read_file(std::string path, std::size_t, const char*) override {
        co_return co_await ftp_read_file_reconnecting(*session_, path);
    }

    // The bytes are copied into a vector when the coroutine body runs, so the span must stay valid
    // until then. The copy is what a second attempt after a reconnect sends again.
    awaitable<Status> write_file(std::string path, std::span<const std::uint8_t> content) override {
        co_return co_await ftp_write_file_reconnecting(*session_, path, {content.begin(), content.end()});
    }

    awaitable<Status> create_empty_file(std::string path, bool overwrite) override {
        co_return co_await ftp_create_empty_file(*session_, path, overwrite);
    }

    awaitable<Result<ConflictInfo>> conflict_info(std::string path) override {
        auto info = co_await ftp_conflict_info(*session_, std::move(path));
        // A failed query becomes a default ConflictInfo, so the Result returned here does not
        // carry an error.
        co_return info.value_or(ConflictInfo{});
    }

    awaitable<Status> set_permissions(std::string path, std::uint32_t permissions, bool recursive,
                                      std::optional<std::string> scope, CancelFlag cancel) override {
        co_return co_await ftp_set_permissions_reconnecting(*session_, std::move(path), permissions, recursive,
                                                            std::move(scope), std::move(cancel));
    }

    awaitable<Result<RemoteCrawlResult>> download_crawl(CrawlSink sink, DownloadCrawlJob job) override {
        const DownloadTarget target = download_target(job.target_local_dir);
        // Filled by position, so the order must match the fields of FtpDownloadCrawlJob. The pool
        // and the connection go in as shared pointers, which keeps them alive for the blocking
        // walk.
        FtpDownloadCrawlJob ftp_job{session_->connect_params(),
                                    {},
                                    target.base,
                                    target.is_root,
                                    std::move(job.paths),
                                    std::move(job.ignore_patterns),
                                    std::move(job.crawl_id),
                                    session_->pool,
                                    session_->connection,
                                    session_->mlsd_support,
                                    job.cancel};
        // Mutable because the job is moved out when the walk runs; the closure is good for a
        // single call.
        auto walk = [sink = std::move(sink), ftp_job = std::move(ftp_job)]() mutable {
            return ftp_download_crawl(sink, std::move(ftp_job));
        };
        // A failed blocking task reads "Worker thread error: {}".
        auto outcome = co_await run_blocking(std::move(walk));
        if (!outcome) co_return fail(outcome.error());
        co_return std::move(*outcome);
    }

    awaitable<Result<std::string>> checksum(std::string path, bool md5) override {
        co_return co_await ftp_calculate_checksum(*session_, std::move(path), md5);
    }

    // FTP has no server-side removal and no deletion id to poll: a cancel drops this task.
    awaitable<Status> remove(std::string path, bool folder, bool, AppState&, std::optional<std::string>) override {
        // Lives in this coroutine's frame, so dropping the awaitable mid-wait raises the flag. The
        // removal gets a copy of the shared flag and can still read it after the frame is gone.
        RaiseOnExit stop{std::make_shared<std::atomic<bool>>(false)};
        co_return co_await removal_within(session_, folder, std::move(path), stop.flag);
    }

    RemoteCapabilities capabilities() const override { return {}; }

    // NUL cannot be part of a host or a user name, so no two accounts share a key.
    std::string account_key() const override {
        // The separators also keep host and port apart: without them host "h2" with port 1 and
        // host "h" with port 21 would both read "h21".
        return fmt::format("remote{}{}{}{}{}{}", '\0', session_->host, '\0', session_->port, '\0', session_->username);
    }

    awaitable<Status> rename(std::string old_path, std::string new_path) override {
        co_return co_await ftp_rename(*session_, old_path, new_path);
    }

    // RNFR and RNTO carry an item into another folder as they rename one in place.
    awaitable<Status> move(std::string source, std::string destination) override {
        co_return co_await rename(std::move(source), std::move(destination));
    }

    // One file at a time through a local temporary file.
    awaitable<Status> copy_into(AppState&, std::vector<std::string> paths, std::string target_folder) override {
        // Stops at the first failure and returns it; files copied before that stay in the target
        // folder. An empty list succeeds without contacting the server.
        for (const auto& path : paths) {
            std::string source = clean_remote_path(path);
            // Worked out while `source` still holds its path, as the next line moves it. A path
            // without a last component is copied under the name "file".
            std::string destination = destination_in_folder(target_folder, remote_item_name(source).value_or("file"));
            auto done = co_await ftp_copy_via_temp(*session_, std::move(source), std::move(destination));
            if (!done) co_return done;
        }
        co_return Status{};
    }

    // The name as asked: FTP looks for no free one.
    awaitable<Result<std::string>> duplicate(AppState&, std::string source, std::string parent,
                                             std::string name) override {
        std::string destination = duplicate_destination(parent, name);
        // `destination` is passed as a copy because it is also the answer to the caller.
        auto done = co_await ftp_copy_via_temp(*session_, std::move(source), destination);
        if (!done) co_return fail(std::move(done.error()));
        co_return destination;
    }

    awaitable<Status> symlink(std::string, std::string) override { co_return fail(kNoFtpSymlinks); }

    awaitable<Result<std::uint64_t>> folder_size(std::string) override { co_return fail(kFtpDirSizeFailed); }

    // The upload makes the remote folder itself, for the watcher as for an edit.
    awaitable<Status> upload_local_file(std::filesystem::path local_path, std::string remote_path,
                                        std::optional<std::string>) override {
        co_return co_await ftp_save_local_file_reconnecting(*session_, local_path.string(), remote_path);
    }

    awaitable<Status> download(AppState& state, FileTransferJob job, DownloadRun run) override {
        // The job is converted first because its mode text has to be parsed; the session then goes
        // along as a shared pointer, so the command can hold it for itself.
        auto ftp = ftp_job(std::move(job));
        co_return co_await ftp_download_command(state, session_, std::move(ftp), std::move(run));
    }

    awaitable<Status> upload(AppState& state, FileTransferJob job, UploadRun run) override {
        auto ftp = ftp_job(std::move(job));
        co_return co_await ftp_upload_command(state, session_, std::move(ftp), std::move(run));
    }

    awaitable<Status> make_dir(std::string path) override { co_return co_await ftp_make_dir(*session_, path); }

    // Unlike make_dir, a folder the server refuses to create is not reported here: the batch
    // ignores MKD failures.
    awaitable<Status> make_dirs(std::vector<std::string> paths) override {
        co_return co_await ftp_batch_create_dirs(*session_, std::move(paths));
    }

    // The relays run on the session's own control connection.
    bool streams_straight() const override { return false; }
    bool one_transfer_at_a_time() const override { return true; }

    // Nothing is awaited here: the stream object is built at once and receives its own share of
    // the session.
    awaitable<Result<std::unique_ptr<StreamedRead>>> open_streamed_read(std::string path) override {
        co_return ftp_streamed_read(session_, std::move(path));
    }

    awaitable<Result<std::unique_ptr<StreamedWrite>>> open_streamed_write(std::string path) override {
        co_return ftp_streamed_write(session_, std::move(path));
    }

private:
    // Must not be null: the methods dereference it unchecked. It is shared so that removal tasks
    // and streams can outlast the call that started them.
    std::shared_ptr<FtpSession> session_;
};

}  // namespace

std::unique_ptr<RemoteFiles> ftp_remote_files(std::shared_ptr<FtpSession> session) {
    return std::make_unique<FtpRemoteFiles>(std::move(session));
}

}  // namespace quillora
