// A remote-to-remote transfer with an FTP side: the file comes down into a private temporary file
// (created exclusively, mode 0600, removed on every way out), then goes up from it.
#include <fmt/format.h>

#include "ftp/local_transfer.hpp"
#include "platform/folders.hpp"
#include "platform/temp_file.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/transfer/local_file.hpp"
#include "sftp/transfer/remote_context.hpp"
#include "sftp/sessions.hpp"

namespace quillora {

namespace {

constexpr const char* kRelayPrefix = "quillora_r2r_";

// Looks the source id up as an FTP session first and as an SSH session only when that finds none.
// An SSH source is read over a transfer channel, and failing to get one ends the fetch with that
// error.
awaitable<Status> fetch(RemoteTransferContext& ctx, const std::filesystem::path& local) {
    if (auto ftp = co_await ctx.state.get_ftp_session(ctx.src_session_id))
        co_return co_await ftp_download_reconnecting(*ftp, ctx.src_path, local.string());
    auto ssh = co_await ctx.state.get_ssh_session(ctx.src_session_id);
    if (!ssh) co_return fail(fmt::format("Source session '{}' not found", ctx.src_session_id));
    auto sftp = co_await get_transfer_channel(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await download_remote_file_to_local(**sftp, ctx.src_path, local);
}

// The same lookup order as fetch, for the destination id. It runs only after fetch succeeded, so
// local holds what the source delivered.
awaitable<Status> deliver(RemoteTransferContext& ctx, const std::filesystem::path& local) {
    if (auto ftp = co_await ctx.state.get_ftp_session(ctx.dest_session_id))
        co_return co_await ftp_upload_reconnecting(*ftp, local.string(), ctx.dest_path);
    auto ssh = co_await ctx.state.get_ssh_session(ctx.dest_session_id);
    if (!ssh) co_return fail(fmt::format("Destination session '{}' not found", ctx.dest_session_id));
    auto sftp = co_await get_transfer_channel(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await upload_local_file_to_remote(**sftp, local, ctx.dest_path);
}

}  // namespace

awaitable<Status> relay_through_temp_file(RemoteTransferContext& ctx) {
    // Stands in as the final count when the temporary file's size can't be read.
    std::uint64_t relayed = ctx.total;
    // Declared outside the block so that the result outlives the temporary file.
    Status delivered;
    {
        auto temp = platform::TempFile::create(kRelayPrefix);
        if (!temp)
            co_return fail(
                fmt::format("Failed to create local file '{}': {}", platform::temp_dir().string(), temp.error()));
        // Leaving here also destroys temp, and the destination has not been contacted yet.
        if (auto fetched = co_await fetch(ctx, temp->path()); !fetched) co_return fetched;
        // The size on disk wins over the expected total: with a total of 1000 and 1200 bytes
        // fetched, progress completes at 1200.
        if (auto stat = local_stat(temp->path())) relayed = stat->size;
        delivered = co_await deliver(ctx, temp->path());
    }  // the temporary file goes here, whatever the destination answered
    // A failed delivery returns before progress is marked complete.
    if (!delivered) co_return delivered;
    ctx.progress.complete_at(relayed);
    co_return Status{};
}

}  // namespace quillora
