/*
 * Chooses a route for one file between two remote paths and runs it. The request is normalized
 * into a RemoteTransferContext, which the later steps take by reference and which carries the
 * progress reporter. The order counts: the same-file test comes before anything can write, the
 * skip rule before any copying, and the server's own copy before the two routes that carry the
 * bytes through this process. The lookups of the source and destination files are kept apart so
 * that an error names the end that is gone.
 */
#include "remote/remote_to_remote.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "remote/remote_context.hpp"
#include "remote/remote_session.hpp"
#include "sftp/ops/links.hpp"
#include "sftp/sessions.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {

std::string normalize_transfer_path(std::string_view path) {
    std::string normalized(trim_unicode_space(path));
    // A name that really holds a "\" cannot be addressed after this: "a\b" is asked for as "b" in
    // the folder "a".
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    return normalized;
}

// Both paths are quoted, and "--" ends the options, so a file named "-r" stays a path. The second
// cp runs whenever the first one fails, for whatever reason.
std::string server_copy_command(std::string_view src_path, std::string_view dest_path) {
    const auto src = shell_quote(src_path);
    const auto dest = shell_quote(dest_path);
    const auto cut = dest_path.rfind('/');
    // "F" has no folder and "/F" lies in the root, so there is nothing to make. For "/a/b/F" the
    // cut is 4 and mkdir gets "/a/b".
    if (cut == std::string_view::npos || cut == 0)
        return fmt::format("cp -RPp -- {0} {1} || cp -r -- {0} {1}", src, dest);
    // The parentheses matter: "&&" and "||" bind equally in a shell, so without them a failed
    // mkdir would still lead to the plain cp.
    return fmt::format("mkdir -p -- {2} && (cp -RPp -- {0} {1} || cp -r -- {0} {1})", src, dest,
                       shell_quote(dest_path.substr(0, cut)));
}

// Asked by the skip rule and the relay; a check the server could not answer reads as absent.
awaitable<bool> destination_exists(RemoteTransferContext& ctx) {
    auto files = co_await resolve_remote_files(ctx.state, ctx.dest_session_id);
    if (!files) co_return false;
    auto info = co_await (*files)->conflict_info(ctx.dest_path);
    co_return info && info->exists;
}

awaitable<Result<std::unique_ptr<RemoteFiles>>> source_files(RemoteTransferContext& ctx) {
    auto files = co_await resolve_remote_files(ctx.state, ctx.src_session_id);
    if (!files) co_return fail(fmt::format("Source session '{}' not found", ctx.src_session_id));
    co_return std::move(*files);
}

awaitable<Result<std::unique_ptr<RemoteFiles>>> destination_files(RemoteTransferContext& ctx) {
    auto files = co_await resolve_remote_files(ctx.state, ctx.dest_session_id);
    if (!files) co_return fail(fmt::format("Destination session '{}' not found", ctx.dest_session_id));
    co_return std::move(*files);
}

// The engine ends with this coroutine while the stream goes on to the caller, so the stream must
// not lean on the engine.
awaitable<Result<std::unique_ptr<StreamedRead>>> open_source(RemoteTransferContext& ctx) {
    auto files = co_await source_files(ctx);
    if (!files) co_return fail(std::move(files.error()));
    co_return co_await (*files)->open_streamed_read(ctx.src_path);
}

awaitable<Result<std::unique_ptr<StreamedWrite>>> open_destination(RemoteTransferContext& ctx) {
    auto files = co_await destination_files(ctx);
    if (!files) co_return fail(std::move(files.error()));
    co_return co_await (*files)->open_streamed_write(ctx.dest_path);
}

namespace {

// One file on one server and account, whether through one session or two: a copy onto itself
// would empty the file it reads from. Paths spelled apart ("dir/./F", "dir//F", through a linked
// folder) are compared as the server names them.
awaitable<bool> same_file(RemoteTransferContext& ctx) {
    if (ctx.src_session_id == ctx.dest_session_id && ctx.src_path == ctx.dest_path) co_return true;
    auto src = co_await ctx.state.get_ssh_session(ctx.src_session_id);
    auto dest = co_await ctx.state.get_ssh_session(ctx.dest_session_id);
    // Only two SSH sessions can be compared further; otherwise just the same id with the same path
    // counts as one file.
    if (!src || !dest) co_return false;
    if (!same_server_account(*src, *dest)) co_return false;
    if (ctx.src_path == ctx.dest_path) co_return true;
    auto src_sftp = co_await primary_sftp(*src);
    if (!src_sftp) co_return false;
    auto dest_sftp = co_await primary_sftp(*dest);
    if (!dest_sftp) co_return false;
    // Unresolved means not there: the strategy then reports the missing source.
    auto src_name = co_await canonical_remote_path(**src_sftp, ctx.src_path);
    if (!src_name) co_return false;
    // A destination with no resolved name, such as one not created yet, counts as a different file
    // and the transfer goes on.
    auto dest_name = co_await canonical_remote_path(**dest_sftp, ctx.dest_path);
    co_return dest_name&&* src_name == *dest_name;
}

}  // namespace

awaitable<Status> transfer_remote_to_remote(AppState& state, AppHandle& app, RemoteTransferRequest request) {
    // An absent size becomes 0, which streamed_copy takes as unknown when it decides whether a
    // resumed file is already whole.
    const std::uint64_t total = request.file_size.value_or(0);
    std::string src_path = normalize_transfer_path(request.src_path);
    // Built ahead of the context because it still reads the transfer id and the source path, which
    // are moved away there.
    ProgressReporter::Options events{request.transfer_id,
                                     transfer_file_name(src_path),
                                     kDirectionUpload,
                                     total,
                                     ProgressReporter::UnknownTotal::AsBytesSoFar,
                                     {}};
    RemoteTransferContext ctx{state,
                              std::move(request.src_session_id),
                              std::move(request.dest_session_id),
                              std::move(request.transfer_id),
                              std::move(src_path),
                              normalize_transfer_path(request.dest_path),
                              std::move(request.conflict_action),
                              total,
                              ProgressReporter(app, std::move(events))};
    // Holds for each conflict action: even a "skip" onto the same file ends with this error.
    if (co_await same_file(ctx)) co_return fail(kSameFile);

    ctx.progress.start(0, true);
    bool skipped = false;  // apart from the &&: g++ 12 can lose a co_await inside a condition
    if (ctx.conflict.skip()) skipped = co_await destination_exists(ctx);
    if (skipped) {
        ctx.progress.complete_at(total);
        co_return Status{};
    }
    // A resume is left out because cp writes the file from its beginning instead of continuing the
    // part already there.
    if (ctx.src_session_id == ctx.dest_session_id && !ctx.conflict.resume()) {
        if (auto ssh = co_await state.get_ssh_session(ctx.src_session_id)) {
            // An empty result means that the other routes may still try. A Status is final even
            // when it is a failure, such as a copy that timed out.
            auto copied = co_await server_side_copy(ctx, *ssh);
            if (copied) co_return std::move(*copied);
        }
    }
    // An end whose session is gone is reported by the strategy that reaches it.
    auto src_files = co_await resolve_remote_files(state, ctx.src_session_id);
    auto dest_files = co_await resolve_remote_files(state, ctx.dest_session_id);
    const bool straight =
        (!src_files || (*src_files)->streams_straight()) && (!dest_files || (*dest_files)->streams_straight());
    // One end that cannot stream straight is enough for the temporary file. A missing end does not
    // count against streaming, so with both gone streamed_copy runs and names the source first.
    if (!straight) co_return co_await relay_through_temp_file(ctx);
    co_return co_await streamed_copy(ctx);
}

}  // namespace quillora
