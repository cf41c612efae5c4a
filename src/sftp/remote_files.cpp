#include "sftp/remote_files.hpp"

#include "core/text.hpp"
#include "sftp/crawl.hpp"
#include "sftp/ops/conflict.hpp"
#include "sftp/ops/delete.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/ops/links.hpp"
#include "sftp/ops/listing.hpp"
#include "sftp/ops/permissions.hpp"
#include "sftp/ops/size_checksum.hpp"
#include "sftp/remote_streams.hpp"
#include "sftp/sessions.hpp"
#include "sftp/transfer/transfer.hpp"

namespace quillora {
namespace {

class SftpRemoteFiles final : public RemoteFiles {
public:
    explicit SftpRemoteFiles(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}

    std::shared_ptr<SshSession> shell() const override { return session_; }

    awaitable<bool> ping() override { co_return co_await ping_ssh_session(*session_); }

    awaitable<Result<std::string>> list_json(std::string path) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        auto listing = co_await list_remote_dir(**sftp, std::move(path));
        if (!listing) co_return fail(std::move(listing.error()));
        co_return listing->entries.write_listing(listing->folder);
    }

    awaitable<Result<std::string>> resolve_path(std::string path) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return sanitize_utf8(co_await resolve_listing_path(**sftp, std::move(path)));
    }

    awaitable<Result<SymlinkInfo>> resolve_link(std::string path, std::optional<std::string> listed_target) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await resolve_remote_symlink(**sftp, std::move(path), std::move(listed_target));
    }

    awaitable<Result<std::vector<std::uint8_t>>> read_file(std::string path, std::size_t limit,
                                                           const char* too_large) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        co_return co_await read_remote_file_bounded(**sftp, std::move(path), limit, too_large);
    }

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
        co_return co_await sftp_download_crawl(std::move(sink), *sftp, std::move(job));
    }

    awaitable<Result<std::string>> checksum(std::string path, bool md5) override {
        co_return co_await remote_checksum(*session_, std::move(path), md5);
    }

    // A folder by the fast path when asked, else (or after it) by the walk that polls the id.
    awaitable<Status> remove(std::string path, bool folder, bool fast, AppState& state,
                             std::optional<std::string> deletion_id) override {
        auto sftp = co_await primary_sftp(*session_);
        if (!sftp) co_return fail(std::move(sftp.error()));
        if (!folder) co_return co_await remove_remote_file(**sftp, std::move(path));
        co_return co_await delete_remote_command(fast, std::move(path), *session_, **sftp, state,
                                                 std::move(deletion_id));
    }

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

    bool streams_straight() const override { return true; }
    bool one_transfer_at_a_time() const override { return false; }

    awaitable<Result<std::unique_ptr<StreamedRead>>> open_streamed_read(std::string path) override {
        co_return co_await sftp_streamed_read(session_, std::move(path));
    }

    awaitable<Result<std::unique_ptr<StreamedWrite>>> open_streamed_write(std::string path) override {
        co_return co_await sftp_streamed_write(session_, std::move(path));
    }

private:
    std::shared_ptr<SshSession> session_;
};

}  // namespace

std::unique_ptr<RemoteFiles> sftp_remote_files(std::shared_ptr<SshSession> session) {
    return std::make_unique<SftpRemoteFiles>(std::move(session));
}

}  // namespace quillora
