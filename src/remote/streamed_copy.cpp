// A file streamed from one SFTP session into another through us: READs run ahead on the source
// while WRITEs are in flight on the destination. Whatever ends the copy, the destination holds a
// prefix of the source, which a later "resume" continues.
#include <fmt/format.h>

#include "sftp/ops/folders.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/protocol/file_copier.hpp"
#include "sftp/transfer/common.hpp"
#include "remote/remote_context.hpp"
#include "sftp/sessions.hpp"

namespace quillora {

using namespace sftp_transfer;

namespace {

namespace flags = sftp::open_flags;
// The unit of progress and of the cancellation poll.
constexpr std::uint64_t kCopyUnit = 131'072;

struct CopySides {
    std::shared_ptr<SshSession> src_ssh, dest_ssh;
    std::shared_ptr<SftpSession> from, to;
};

// Each side on a transfer channel of its connection, so that a long copy leaves the primary
// session to the file commands.
awaitable<Result<CopySides>> find_sides(RemoteTransferContext& ctx) {
    CopySides sides;
    sides.src_ssh = co_await ctx.state.get_ssh_session(ctx.src_session_id);
    if (!sides.src_ssh) co_return fail(fmt::format("Source session '{}' not found", ctx.src_session_id));
    sides.dest_ssh = co_await ctx.state.get_ssh_session(ctx.dest_session_id);
    if (!sides.dest_ssh) co_return fail(fmt::format("Destination session '{}' not found", ctx.dest_session_id));
    auto from = co_await get_transfer_channel(*sides.src_ssh);
    if (!from) co_return fail(std::move(from.error()));
    auto to = co_await get_transfer_channel(*sides.dest_ssh);
    if (!to) co_return fail(std::move(to.error()));
    sides.from = std::move(*from);
    sides.to = std::move(*to);
    co_return sides;
}

// The folder the destination goes into, when its path names one beyond the root.
std::string destination_folder(const std::string& dest_path) {
    const auto cut = dest_path.rfind('/');
    if (cut == std::string::npos || cut == 0) return {};
    return dest_path.substr(0, cut);
}

}  // namespace

awaitable<Status> streamed_copy(RemoteTransferContext& ctx) {
    auto sides = co_await find_sides(ctx);
    if (!sides) co_return fail(std::move(sides.error()));
    SftpSession& from = *sides->from;
    SftpSession& to = *sides->to;

    auto src = co_await open_remote(from, ctx.src_path, flags::kRead);
    if (!src) co_return fail(fmt::format("Failed to open source remote file '{}': {}", ctx.src_path, src.error()));
    if (auto folder = destination_folder(ctx.dest_path); !folder.empty()) co_await create_remote_dir(to, folder);

    std::uint64_t offset = 0;
    if (ctx.conflict.resume()) {
        if (auto attrs = co_await remote_attributes(to, ctx.dest_path)) {
            offset = attrs->size.value_or(0);
            if (ctx.total != 0 && offset >= ctx.total) {
                sftp::release_handle(from, std::move(*src));
                ctx.progress.complete_at(ctx.total);
                co_return Status{};
            }
        }
    }
    Result<std::string> dest = fail("");
    if (offset == 0) {
        dest = co_await open_remote(to, ctx.dest_path, flags::kReplace);
        if (!dest)
            dest = fail(fmt::format("Failed to create destination remote file '{}': {}", ctx.dest_path, dest.error()));
    } else {
        dest = co_await open_remote(to, ctx.dest_path, flags::kWrite | flags::kAppend);
        if (!dest)
            dest = fail(
                fmt::format("Failed to open destination remote file '{}' for resume: {}", ctx.dest_path, dest.error()));
    }
    if (!dest) {
        sftp::release_handle(from, std::move(*src));
        co_return fail(std::move(dest.error()));
    }

    ctx.progress.restart(offset);
    auto cancelled = [&ctx] {
        ctx.progress.failed(kTransferCancelled);
        return fail(std::string(kTransferCancelled));
    };
    if (ctx.state.is_transfer_cancelled(ctx.transfer_id)) {
        sftp::release_handle(from, std::move(*src));
        sftp::release_handle(to, std::move(*dest));
        co_return cancelled();
    }
    // Counted from what the destination acknowledged, one unit at a time.
    auto count_to = [&ctx, offset](std::uint64_t acknowledged) {
        ctx.progress.advance(offset + acknowledged - ctx.progress.bytes());
    };
    sftp::CopyStep step = [&](std::uint64_t acknowledged) {
        count_to(acknowledged);
        return !ctx.state.is_transfer_cancelled(ctx.transfer_id);
    };
    sftp::CopyPipeline options;
    options.unit = kCopyUnit;
    options.stop = [&ctx] { return ctx.state.is_transfer_cancelled(ctx.transfer_id); };  // also while nothing comes
    options.silence_limit = answer_limit();
    auto end = co_await sftp::copy_file_pipelined(from, *src, to, *dest, offset, std::move(step), options);
    sftp::release_handle(from, std::move(*src));
    count_to(end.acknowledged);

    switch (end.stop) {
        case sftp::CopyEnd::Stop::Halted: sftp::release_handle(to, std::move(*dest)); co_return cancelled();
        case sftp::CopyEnd::Stop::Read:
            sftp::release_handle(to, std::move(*dest));
            co_return fail(fmt::format("Read error from source remote file: {}", end.error));
        case sftp::CopyEnd::Stop::Write:
            sftp::release_handle(to, std::move(*dest));
            co_return fail(fmt::format("Write error to destination remote file: {}", end.error));
        case sftp::CopyEnd::Stop::Done: break;
    }
    // The server may report a failure of the data it still held only at the close.
    if (auto closed = co_await close_remote(to, std::move(*dest)); !closed)
        co_return fail(fmt::format("Write error to destination remote file: {}", closed.error()));
    ctx.progress.complete_with_speed();
    co_return Status{};
}

}  // namespace quillora
