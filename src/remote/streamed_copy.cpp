// A file streamed from one session into another through us, where both ends stream straight:
// the source is read ahead while writes are in flight on the destination. Whatever ends the copy,
// the destination holds a prefix of the source, which a later "resume" continues.
#include <fmt/format.h>

#include "remote/remote_context.hpp"

namespace quillora {

namespace {

// The unit of progress and of the cancellation poll.
constexpr std::uint64_t kCopyUnit = 131'072;

// The folder the destination goes into, when its path names one beyond the root.
std::string destination_folder(const std::string& dest_path) {
    const auto cut = dest_path.rfind('/');
    if (cut == std::string::npos || cut == 0) return {};
    return dest_path.substr(0, cut);
}

std::string destination_open_failure(const std::string& dest_path, std::uint64_t offset, const std::string& error) {
    if (offset == 0) return fmt::format("Failed to create destination remote file '{}': {}", dest_path, error);
    return fmt::format("Failed to open destination remote file '{}' for resume: {}", dest_path, error);
}

}  // namespace

awaitable<Status> streamed_copy(RemoteTransferContext& ctx) {
    // Both sessions are looked up before either end reaches its server.
    auto src_files = co_await source_files(ctx);
    if (!src_files) co_return fail(std::move(src_files.error()));
    auto dest_files = co_await destination_files(ctx);
    if (!dest_files) co_return fail(std::move(dest_files.error()));
    auto source = co_await (*src_files)->open_streamed_read(ctx.src_path);
    if (!source) co_return fail(std::move(source.error()));
    auto destination = co_await (*dest_files)->open_streamed_write(ctx.dest_path);
    if (!destination) co_return fail(std::move(destination.error()));
    StreamedRead& from = **source;
    StreamedWrite& to = **destination;

    if (auto opened = co_await from.open(); !opened)
        co_return fail(fmt::format("Failed to open source remote file '{}': {}", ctx.src_path, opened.error()));
    if (auto folder = destination_folder(ctx.dest_path); !folder.empty()) co_await to.make_folder(std::move(folder));

    std::uint64_t offset = 0;
    if (ctx.conflict.resume()) {
        if (auto held = co_await to.size()) {
            offset = *held;
            if (ctx.total != 0 && offset >= ctx.total) {
                from.release();
                ctx.progress.complete_at(ctx.total);
                co_return Status{};
            }
        }
    }
    if (auto opened = co_await to.open(offset); !opened) {
        from.release();
        co_return fail(destination_open_failure(ctx.dest_path, offset, opened.error()));
    }

    ctx.progress.restart(offset);
    auto cancelled = [&ctx] {
        ctx.progress.failed(kTransferCancelled);
        return fail(std::string(kTransferCancelled));
    };
    if (ctx.state.is_transfer_cancelled(ctx.transfer_id)) {
        from.release();
        to.release();
        co_return cancelled();
    }
    // Counted from what the destination acknowledged, one unit at a time.
    auto count_to = [&ctx, offset](std::uint64_t acknowledged) {
        ctx.progress.advance(offset + acknowledged - ctx.progress.bytes());
    };
    StreamCopyPace pace;
    pace.unit = kCopyUnit;
    pace.step = [&](std::uint64_t acknowledged) {
        count_to(acknowledged);
        return !ctx.state.is_transfer_cancelled(ctx.transfer_id);
    };
    pace.stop = [&ctx] { return ctx.state.is_transfer_cancelled(ctx.transfer_id); };  // also while nothing comes
    auto end = co_await to.copy_from(from, offset, std::move(pace));
    from.release();
    count_to(end.acknowledged);

    switch (end.stop) {
        case StreamCopyEnd::Stop::Halted: to.release(); co_return cancelled();
        case StreamCopyEnd::Stop::Read:
            to.release();
            co_return fail(fmt::format("Read error from source remote file: {}", end.error));
        case StreamCopyEnd::Stop::Write:
            to.release();
            co_return fail(fmt::format("Write error to destination remote file: {}", end.error));
        case StreamCopyEnd::Stop::Done: break;
    }
    // The server may report a failure of the data it still held only at the close.
    if (auto closed = co_await to.close(); !closed)
        co_return fail(fmt::format("Write error to destination remote file: {}", closed.error()));
    ctx.progress.complete_with_speed();
    co_return Status{};
}

}  // namespace quillora
