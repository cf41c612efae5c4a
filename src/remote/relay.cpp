// A remote-to-remote transfer with an end that does not stream straight: the file comes down into
// a private temporary file (created exclusively, mode 0600, removed on every way out) and goes up
// from it. Towards a new destination the upload follows the download through the file as it grows
// and ends once the download ended and every byte went up; a relay that fails there leaves nothing
// that looks whole: the destination is opened only once bytes came, and one the upload began is
// removed again. An existing destination is replaced only after the whole file came down, so a
// failed download keeps it; a session that carries one transfer at a time runs the legs of a copy
// onto itself one after the other.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "core/growing_file.hpp"
#include "core/side_by_side.hpp"
#include "local/transfer_file.hpp"
#include "platform/folders.hpp"
#include "platform/temp_file.hpp"
#include "remote/remote_context.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRelayPrefix = "quillora_r2r_";

using Growing = std::shared_ptr<GrowingFile>;

awaitable<Status> fetch(RemoteTransferContext& ctx, const fs::path& local, std::function<void(std::uint64_t)> grew) {
    auto source = co_await open_source(ctx);
    if (!source) co_return fail(std::move(source.error()));
    co_return co_await (*source)->to_local_file(local, std::move(grew));
}

// The download, telling the growing file how far it came and how it ended.
awaitable<Status> fetch_growing(RemoteTransferContext& ctx, const fs::path& local, Growing growing) {
    std::function<void(std::uint64_t)> grew = [growing](std::uint64_t written) { growing->grew(written); };
    auto fetched = co_await fetch(ctx, local, std::move(grew));
    growing->ended(fetched.has_value());
    co_return fetched;
}

// The destination leg: the finished file, or with `growing` the file the download still writes.
awaitable<Status> deliver(RemoteTransferContext& ctx, const fs::path& local, GrowingFile* growing,
                          std::atomic<bool>& touched) {
    auto destination = co_await open_destination(ctx);
    if (!destination) co_return fail(std::move(destination.error()));
    if (!growing) co_return co_await (*destination)->from_local_file(local);
    // The destination is opened only once bytes came, so a download that fails at once leaves it alone.
    const auto seen = co_await growing->async_wait_past(0);
    if (seen.stops_upload()) co_return seen.upload_stop();
    co_return co_await (*destination)->follow_local_file(local, *growing, touched);
}

// A destination the upload began before the relay failed: it must not pass for a copy.
awaitable<void> remove_destination(RemoteTransferContext& ctx) {
    auto destination = co_await open_destination(ctx);
    if (destination) co_await (*destination)->remove();
}

// One session on both ends that carries one transfer at a time.
awaitable<bool> one_connection(RemoteTransferContext& ctx) {
    if (ctx.src_session_id != ctx.dest_session_id) co_return false;
    auto files = co_await source_files(ctx);
    co_return files && (*files)->one_transfer_at_a_time();
}

// Both legs through the file at `local`: the relayed size, or the failure to answer.
awaitable<Result<std::uint64_t>> relay_legs(RemoteTransferContext& ctx, const fs::path& local) {
    std::atomic<bool> touched = false;
    Status fetched, delivered;
    bool in_turn = co_await one_connection(ctx);
    if (!in_turn) in_turn = co_await destination_exists(ctx);
    if (in_turn) {
        fetched = co_await fetch(ctx, local, {});
        if (fetched) delivered = co_await deliver(ctx, local, nullptr, touched);
    } else {
        auto growing = std::make_shared<GrowingFile>();
        auto down = fetch_growing(ctx, local, growing);
        auto up = deliver(ctx, local, growing.get(), touched);
        std::tie(fetched, delivered) = co_await both(std::move(down), std::move(up));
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
