// A remote-to-remote transfer with an FTP side: the file comes down into a private temporary file
// (created exclusively, mode 0600, removed on every way out) and goes up from it. Towards a new
// destination the upload follows the download through the file as it grows and ends once the
// download ended and every byte went up; a relay that fails there leaves nothing that looks whole:
// the destination is opened only once bytes came, and one the upload began is removed again.
// An existing destination is replaced only after the whole file came down, so a failed download
// keeps it; one FTP connection that carries both legs also runs them one after the other.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ftp/local_transfer.hpp"
#include "ftp/manage_ops.hpp"
#include "platform/folders.hpp"
#include "platform/temp_file.hpp"
#include "sftp/ops/delete.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/protocol/file_writer.hpp"
#include "sftp/transfer/common.hpp"
#include "remote/growing_file.hpp"
#include "local/transfer_file.hpp"
#include "remote/remote_context.hpp"
#include "sftp/transfer/stripes.hpp"
#include "sftp/sessions.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRelayPrefix = "quillora_r2r_";
constexpr const char* kDownloadFailed = "The download failed";
// Writes in flight at once on the destination, by count and by bytes.
constexpr std::size_t kMostWrites = 256;
constexpr std::size_t kMostWriteBytes = 8u << 20;
// The bytes an upload waits for before it sends more: each batch ends with the answers to all its
// WRITEs.
constexpr std::uint64_t kBatch = 4u << 20;

using Growing = std::shared_ptr<GrowingFile>;

awaitable<Status> fetch(RemoteTransferContext& ctx, const fs::path& local, std::function<void(std::uint64_t)> grew) {
    if (auto ftp = co_await ctx.state.get_ftp_session(ctx.src_session_id))
        co_return co_await ftp_download_reconnecting(*ftp, ctx.src_path, local.string(), std::move(grew));
    auto ssh = co_await ctx.state.get_ssh_session(ctx.src_session_id);
    if (!ssh) co_return fail(fmt::format("Source session '{}' not found", ctx.src_session_id));
    auto sftp = co_await get_transfer_channel(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await download_remote_file_to_local(**sftp, ctx.src_path, local, std::move(grew));
}

// The download, telling the growing file how far it came and how it ended.
awaitable<Status> fetch_growing(RemoteTransferContext& ctx, const fs::path& local, Growing growing) {
    std::function<void(std::uint64_t)> grew = [growing](std::uint64_t written) { growing->grew(written); };
    auto fetched = co_await fetch(ctx, local, std::move(grew));
    growing->ended(fetched.has_value());
    co_return fetched;
}

// Where the follower stopped because of the download: the relay answers the download's failure,
// or uploads the finished file once more when the download started over.
Status download_stop(const GrowingFile::Seen& seen) {
    return fail(seen.restarted ? kDownloadStartedOver : kDownloadFailed);
}
bool stopped_by_download(const GrowingFile::Seen& seen) { return seen.restarted || (seen.ended && !seen.whole); }

// The SFTP upload of the growing file, in parts taken in turn by each session that carries it:
// one server process writes a file slower than the link brings it, two write it in parallel.
constexpr std::size_t kRelaySessions = 2;

struct Stripes {
    GrowingFile& growing;
    const fs::path& local;
    const std::string& remote;
    WriteStripeParts parts{0, std::nullopt, write_stripe_part(kRelaySessions), kWriteStripeAhead};
};

// Bytes [from, until) of the local file at the same offset, with many WRITEs in flight.
awaitable<Status> write_range(SftpSession& session, const std::string& handle, LocalFile& file, std::uint64_t from,
                              std::uint64_t until, const std::string& remote, sftp::WriteProgress acknowledged) {
    if (auto sought = file.seek(from); !sought)
        co_return fail(fmt::format("Failed to stream file to '{}': {}", remote, sought.error()));
    std::uint64_t read = from;
    sftp::WriteSource pieces = [&file, &read, until](std::span<std::uint8_t> room) -> Result<std::size_t> {
        room = room.first(std::min<std::uint64_t>(room.size(), until - read));
        if (room.empty()) return 0;
        auto got = file.read(room);
        if (!got) return fail(std::move(got.error()));
        // Shorter than the download said: a new attempt emptied the file meanwhile.
        if (*got == 0) return fail(kDownloadStartedOver);
        read += *got;
        return *got;
    };
    sftp::WritePipeline options;
    options.most_requests = kMostWrites;
    options.bytes_in_flight = kMostWriteBytes;
    auto end =
        co_await sftp::write_file_pipelined(session, handle, from, std::move(pieces), std::move(acknowledged), options);
    if (end.stop == sftp::WriteEnd::Stop::Done) co_return Status{};
    if (end.error == kDownloadStartedOver) co_return fail(kDownloadStartedOver);
    co_return fail(fmt::format("Failed to stream file to '{}': {}", remote, end.error));
}

// One session's share: parts, each written as the download brings it, until the parts reach the
// file's end. The handle is closed on every way out.
awaitable<Status> upload_stripe(SftpSession& session, std::string handle, Stripes& stripes) {
    Status outcome;
    auto file = LocalFile::open_read(stripes.local);
    if (!file) outcome = fail(fmt::format("Failed to open local file '{}': {}", stripes.local.string(), file.error()));
    while (outcome) {
        const auto part = co_await stripes.parts.next();
        if (!part) break;
        sftp::WriteProgress acknowledged = [&stripes, part = *part](std::uint64_t bytes) {
            stripes.parts.acknowledged(part, bytes);
        };
        for (std::uint64_t at = part->from; at < part->until;) {
            const auto seen = co_await stripes.growing.async_wait_past(at, std::min(kBatch, part->until - at));
            if (stopped_by_download(seen)) {
                outcome = download_stop(seen);
                break;
            }
            if (seen.ended) stripes.parts.ends_at(seen.written);  // no part starts past it
            if (seen.written <= at) break;                        // the whole file is there and ends before this
            const std::uint64_t until = std::min(seen.written, part->until);
            outcome = co_await write_range(session, handle, *file, at, until, stripes.remote, acknowledged);
            if (!outcome) break;
            at = until;
        }
    }
    if (!outcome) {
        stripes.parts.stop();
        sftp::release_handle(session, std::move(handle));
        co_return outcome;
    }
    if (auto closed = co_await sftp_transfer::close_remote(session, std::move(handle)); !closed)
        co_return fail(fmt::format("Failed to close remote file '{}': {}", stripes.remote, closed.error()));
    co_return Status{};
}

awaitable<Status> upload_growing(SshSession& ssh, const fs::path& local, const std::string& remote,
                                 GrowingFile& growing, std::atomic<bool>& touched) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await get_transfer_channel(ssh);
    if (!first) co_return fail(std::move(first.error()));
    // The destination is opened only once bytes came, so a download that fails at once leaves it alone.
    const auto seen = co_await growing.async_wait_past(0);
    if (stopped_by_download(seen)) co_return download_stop(seen);
    auto handle = co_await open_remote_for_upload(**first, remote, sftp_transfer::answer_limit());
    if (!handle) co_return fail(std::move(handle.error()));
    touched = true;
    Stripes stripes{growing, local, remote};
    // A second session of the connection with the file open too, when one can be had.
    std::vector<FileStripe> sessions{{*first, std::move(*handle)}};
    co_await add_file_stripes(ssh, remote, sftp::open_flags::kWrite, kRelaySessions, sessions);
    if (sessions.size() == 1) co_return co_await upload_stripe(*sessions[0].session, sessions[0].handle, stripes);
    auto one = upload_stripe(*sessions[0].session, sessions[0].handle, stripes);
    auto other = upload_stripe(*sessions[1].session, sessions[1].handle, stripes);
    auto [a, b] = co_await (std::move(one) && std::move(other));
    co_return a ? b : a;
}

// The destination leg: the finished file, or with `growing` the file the download still writes.
awaitable<Status> deliver(RemoteTransferContext& ctx, const fs::path& local, GrowingFile* growing,
                          std::atomic<bool>& touched) {
    if (auto ftp = co_await ctx.state.get_ftp_session(ctx.dest_session_id)) {
        if (!growing) co_return co_await ftp_upload_reconnecting(*ftp, local.string(), ctx.dest_path);
        // The STOR goes out only once bytes came, so a download that fails at once leaves the
        // destination alone.
        const auto seen = co_await growing->async_wait_past(0);
        if (stopped_by_download(seen)) co_return download_stop(seen);
        LocalFileEnd at_end = [growing, &touched](std::uint64_t read) {
            touched = true;
            return growing->more_after(read, kBatch);
        };
        co_return co_await ftp_upload_reconnecting(*ftp, local.string(), ctx.dest_path, std::move(at_end));
    }
    auto ssh = co_await ctx.state.get_ssh_session(ctx.dest_session_id);
    if (!ssh) co_return fail(fmt::format("Destination session '{}' not found", ctx.dest_session_id));
    if (growing) co_return co_await upload_growing(*ssh, local, ctx.dest_path, *growing, touched);
    auto sftp = co_await get_transfer_channel(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await upload_local_file_to_remote(**sftp, local, ctx.dest_path);
}

// A destination the upload began before the relay failed: it must not pass for a copy.
awaitable<void> remove_destination(RemoteTransferContext& ctx) {
    if (auto ftp = co_await ctx.state.get_ftp_session(ctx.dest_session_id)) {
        FtpStopFlag never = std::make_shared<std::atomic<bool>>(false);
        (void)co_await ftp_remove_file(*ftp, ctx.dest_path, std::move(never));
        co_return;
    }
    auto ssh = co_await ctx.state.get_ssh_session(ctx.dest_session_id);
    if (!ssh) co_return;
    auto sftp = co_await get_transfer_channel(*ssh);
    if (sftp) (void)co_await remove_remote_file(**sftp, ctx.dest_path);
}

// Both legs through the file at `local`: the relayed size, or the failure to answer.
awaitable<Result<std::uint64_t>> relay_legs(RemoteTransferContext& ctx, const fs::path& local) {
    using namespace asio::experimental::awaitable_operators;
    std::atomic<bool> touched = false;
    Status fetched, delivered;
    // One FTP control connection cannot carry both legs at once.
    const bool one_connection = ctx.src_session_id == ctx.dest_session_id &&
                                (co_await ctx.state.get_ftp_session(ctx.src_session_id)) != nullptr;
    if (one_connection || co_await destination_exists(ctx)) {
        fetched = co_await fetch(ctx, local, {});
        if (fetched) delivered = co_await deliver(ctx, local, nullptr, touched);
    } else {
        auto growing = std::make_shared<GrowingFile>();
        auto down = fetch_growing(ctx, local, growing);
        auto up = deliver(ctx, local, growing.get(), touched);
        std::tie(fetched, delivered) = co_await (std::move(down) && std::move(up));
        if (fetched && !delivered && delivered.error() == kDownloadStartedOver)
            delivered = co_await deliver(ctx, local, nullptr, touched);
    }
    // What a failed relay began at the destination is no copy: parts of it may be missing.
    if ((!fetched || !delivered) && touched) co_await remove_destination(ctx);
    if (!fetched) co_return fail(std::move(fetched.error()));
    if (!delivered) co_return fail(std::move(delivered.error()));
    auto stat = local_stat(local);
    co_return stat ? stat->size : ctx.total;
}

// The temporary file's name goes at once; freeing the pages of a large file takes a while, so
// its last descriptor is closed on the blocking pool, off the transfer's path.
void discard(platform::TempFile temp) {
    const int last = ::dup(temp.fd());
    { platform::TempFile gone = std::move(temp); }
    if (last >= 0) asio::post(Runtime::get().blocking(), [last] { ::close(last); });
}

}  // namespace

awaitable<Status> relay_through_temp_file(RemoteTransferContext& ctx) {
    auto temp = platform::TempFile::create(kRelayPrefix);
    if (!temp)
        co_return fail(
            fmt::format("Failed to create local file '{}': {}", platform::temp_dir().string(), temp.error()));
    auto relayed = co_await relay_legs(ctx, temp->path());
    discard(std::move(*temp));  // whatever happened
    if (!relayed) co_return fail(std::move(relayed.error()));
    ctx.progress.complete_at(*relayed);
    co_return Status{};
}

}  // namespace quillora
