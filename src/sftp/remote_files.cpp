/*
 * Carries out file operations over one SSH connection. Most methods await primary_sftp, pass its
 * error straight back if there is no session, and otherwise hand the work to a single function on
 * that session; some hand over the connection itself and leave the choice of channel to the
 * function they call. Copies within the server go through the function pointers in copies_. The
 * object holds only the shared connection and those pointers, and the session is looked up anew by
 * each method that uses it, so one the server has closed is replaced at the next call.
 */
#include "sftp/remote_files.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "sftp/crawl.hpp"
#include "sftp/ops/conflict.hpp"
#include "sftp/ops/copy.hpp"
#include "sftp/ops/delete.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/ops/links.hpp"
#include "sftp/ops/listing.hpp"
#include "sftp/ops/permissions.hpp"
#include "sftp/ops/rename_move.hpp"
#include "sftp/ops/size_checksum.hpp"
#include "sftp/ops/symlink.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/remote_streams.hpp"
#include "sftp/sessions.hpp"
#include "sftp/transfer/transfer.hpp"

namespace quillora {
namespace {

// The methods are coroutines that reach session_ through this object, so it must stay alive while
// one of them runs. Paths are taken by value so that the coroutine owns them across its
// suspensions.
class SftpRemoteFiles final : public RemoteFiles {
public:
    // The session must not be null, as the methods dereference it without a check.
    SftpRemoteFiles(std::shared_ptr<SshSession> session, SftpServerCopies copies)
        : session_(std::move(session)), copies_(copies) {}

    std::shared_ptr<SshSession> shell() const override { return session_; }

    awaitable<bool> ping() override { co_return co_await ping_ssh_session(*session_); }

    awaitable<Result<std::shared_ptr<JsonSource>>> list_json(std::string path) override {
        // The first call may have to open the session, so even a small request can wait for that.
        // The local keeps a share of the session, which therefore stays valid through the awaits
        // below even if another call replaces the connection's primary one meanwhile. In **sftp
        // the first star unwraps the Result and the second the shared pointer.
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        auto listing = co_await list_remote_dir(**sftp, std::move(path));
        if (!listing) co_return fail(std::move(listing.error()));
        co_return listing_reply(std::move(listing->folder), std::move(listing->entries));
    }

    awaitable<Result<std::string>> resolve_path(std::string path) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        // Paths on a server are bytes that need not be UTF-8, so the answer is sanitized before it
        // goes out as text. Once there is a session, this method has no failure branch of its own.
        co_return sanitize_utf8(co_await resolve_listing_path(**sftp, std::move(path)));
    }

    awaitable<Result<SymlinkInfo>> resolve_link(std::string path, std::optional<std::string> listed_target) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await resolve_remote_symlink(**sftp, std::move(path), std::move(listed_target));
    }

    // too_large is a bare pointer that is passed on as it is, so its text must stay valid until
    // the awaited call has finished.
    awaitable<Result<std::vector<std::uint8_t>>> read_file(std::string path, std::size_t limit,
                                                           const char* too_large) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await read_remote_file_bounded(**sftp, std::move(path), limit, too_large);
    }

    // The span does not own its bytes: the caller must keep the buffer alive and unchanged until
    // the awaited write has finished.
    awaitable<Status> write_file(std::string path, std::span<const std::uint8_t> content) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await write_remote_file(**sftp, std::move(path), content);
    }

    awaitable<Status> create_empty_file(std::string path, bool overwrite) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await create_remote_file(**sftp, std::move(path), overwrite);
    }

    awaitable<Result<ConflictInfo>> conflict_info(std::string path) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await remote_conflict_info(**sftp, std::move(path));
    }

    // The SFTP walk has no cancel of its own.
    awaitable<Status> set_permissions(std::string path, std::uint32_t permissions, bool recursive,
                                      std::optional<std::string> scope, CancelFlag) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await set_remote_permissions(**sftp, std::move(path), permissions, recursive, std::move(scope));
    }

    awaitable<Result<RemoteCrawlResult>> download_crawl(CrawlSink sink, DownloadCrawlJob job) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        // The crawl is given the shared pointer, where the other calls pass a plain reference to
        // the session, so it can keep a share of its own.
        co_return co_await sftp_download_crawl(std::move(sink), *sftp, std::move(job));
    }

    awaitable<Result<std::string>> checksum(std::string path, bool md5) override {
        // No session is fetched here: the connection is passed on, as in symlink and folder_size,
        // and a failure to get a channel comes back through the called function's own result.
        co_return co_await remote_checksum(*session_, std::move(path), md5);
    }

    // A folder by the fast path when asked, else (or after it) by the walk that polls the id.
    awaitable<Status> remove(std::string path, bool folder, bool fast, AppState& state,
                             std::optional<std::string> deletion_id) override {
        // The session is fetched even when the fast path is asked for, so without one the removal
        // fails here, before either way of deleting has begun.
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        // A single file goes without fast, state and deletion_id: only the removal of a folder can
        // be followed by its id.
        if (!folder) co_return co_await remove_remote_file(**sftp, std::move(path));
        co_return co_await delete_remote_command(fast, std::move(path), *session_, **sftp, state,
                                                 std::move(deletion_id));
    }

    RemoteCapabilities capabilities() const override { return {true, true, true}; }

    // By its host key, which stays one through every address that reaches the server; the rule
    // that two sessions are one account is same_server_account's.
    std::string account_key() const override {
        // The NUL bytes keep the fields apart, so a fingerprint "ab" with user "c" and a
        // fingerprint "a" with user "bc" give different keys. The key must be handled as a
        // std::string with its length: read as a C string it would end after "ssh".
        return fmt::format("ssh{}{}{}{}", '\0', session_->host_key_fingerprint, '\0', session_->username);
    }

    awaitable<Status> rename(std::string old_path, std::string new_path) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await rename_remote_path(**sftp, std::move(old_path), std::move(new_path));
    }

    // RENAME carries an item into another folder as it renames one in place.
    awaitable<Status> move(std::string source, std::string destination) override {
        co_return co_await rename(std::move(source), std::move(destination));
    }

    awaitable<Status> copy_into(AppState& state, std::vector<std::string> paths, std::string target_folder) override {
        co_return co_await copies_.copy_into(state, session_->session_id, session_, std::move(paths),
                                             std::move(target_folder));
    }

    awaitable<Result<std::string>> duplicate(AppState& state, std::string source, std::string parent,
                                             std::string name) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        // The free path is settled before the copy, which needs a complete destination. It is also
        // what the caller gets back, so the caller learns which path was used.
        auto destination = co_await free_duplicate_destination(**sftp, std::move(parent), std::move(name));
        if (!destination) co_return fail(std::move(destination.error()));
        // The destination is copied into this call and not moved, because it is still returned
        // below.
        auto done = co_await copies_.duplicate(state, session_->session_id, session_, std::move(source), *destination);
        if (!done) co_return fail(std::move(done.error()));
        co_return std::move(*destination);
    }

    awaitable<Status> symlink(std::string target, std::string link_path) override {
        co_return co_await create_remote_symlink(*session_, std::move(target), std::move(link_path));
    }

    awaitable<Result<std::uint64_t>> folder_size(std::string path) override {
        co_return co_await remote_dir_size(*session_, std::move(path));
    }

    // The watcher's parent folder is asked for and its answer left to the upload's.
    awaitable<Status> upload_local_file(std::filesystem::path local_path, std::string remote_path,
                                        std::optional<std::string> watched_parent) override {
        auto sftp = co_await primary_sftp(*session_);
        // With a watched parent the error gets a prefix: "timed out" becomes "SFTP error: timed
        // out", while a plain upload returns "timed out" as it is. This test has to come first,
        // since the next one catches every missing session.
        if (!sftp && watched_parent) co_return fail(fmt::format("SFTP error: {}", sftp.error()));
        if (!sftp) co_return fail(std::move(sftp.error()));
        // An empty parent makes no folder, though its presence still selects the prefixed error
        // above. MKDIR fails on a folder that already exists, so its answer must not stop the
        // upload.
        if (watched_parent && !watched_parent->empty())
            co_await create_remote_dir(**sftp, std::move(*watched_parent), sftp_transfer::answer_limit());
        co_return co_await save_local_file_to_remote(**sftp, std::move(local_path), std::move(remote_path));
    }

    // The state parameter is unnamed because only upload passes it on. Both transfers get the
    // whole connection, so the session they run on is not settled here.
    awaitable<Status> download(AppState&, FileTransferJob job, DownloadRun run) override {
        co_return co_await sftp_download_file(*session_, std::move(job), std::move(run));
    }

    awaitable<Status> upload(AppState& state, FileTransferJob job, UploadRun run) override {
        co_return co_await sftp_upload_file(state, *session_, std::move(job), std::move(run));
    }

    awaitable<Status> make_dir(std::string path) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await make_remote_dir(**sftp, std::move(path));
    }

    awaitable<Status> make_dirs(std::vector<std::string> paths) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await batch_create_remote_dirs(**sftp, std::move(paths));
    }

    // True because SftpStreamedWrite::copy_from reads straight from the source's open handle. That
    // holds between two SFTP ends only: copy_from turns down any other kind of source.
    bool streams_straight() const override { return true; }
    // Transfers can run side by side on the extra sessions of the connection; beyond
    // kMaxTransferChannels of them, sessions are shared rather than refused.
    bool one_transfer_at_a_time() const override { return false; }

    // This only obtains a channel. The remote file itself is opened later, by the returned end's
    // own open, so a missing file does not show here.
    awaitable<Result<std::unique_ptr<StreamedRead>>> open_streamed_read(std::string path) override {
        // session_ is copied, not moved, as later calls on this object still need it.
        co_return co_await sftp_streamed_read(session_, std::move(path));
    }

    awaitable<Result<std::unique_ptr<StreamedWrite>>> open_streamed_write(std::string path) override {
        co_return co_await sftp_streamed_write(session_, std::move(path));
    }

private:
    std::shared_ptr<SshSession> session_;
    // Plain function pointers, called without a check, so both must be set when the object is
    // made.
    SftpServerCopies copies_;
};

}  // namespace

// The class is local to this file, which makes this the one way to get an instance. Nothing is
// opened here: the first call that needs an SFTP session opens it.
std::unique_ptr<RemoteFiles> sftp_remote_files(std::shared_ptr<SshSession> session, SftpServerCopies copies) {
    return std::make_unique<SftpRemoteFiles>(std::move(session), copies);
}

}  // namespace quillora
