// Archive commands of both panes: local ones run bsdtar on the blocking pool, remote ones one
// shell line on the server of an SSH session.
#include "remote/remote_session.hpp"
#include "core/command.hpp"
#include "local/archive.hpp"
#include "sftp/ops/archive.hpp"

namespace quillora {
namespace {

// Turns four archive commands into calls on the archiver and answers with the text it returns. The
// local pair packs its arguments into a job that on_pool runs on a blocking worker; the remote
// pair first asks archive_session for an SSH session, then awaits the work on it. Both routes end
// in text_reply, so a failure keeps its own message and a success carries the text unchanged.
struct ExtractLocalArgs {
    LocalPath archivePath;
    std::optional<LocalPath> targetDir;
};
BOOST_DESCRIBE_STRUCT(ExtractLocalArgs, (), (archivePath, targetDir))

struct CompressLocalArgs {
    LocalPath parentDir;
    LocalPaths items;
    LocalPath archiveName;
};
BOOST_DESCRIBE_STRUCT(CompressLocalArgs, (), (parentDir, items, archiveName))

struct ExtractRemoteArgs {
    std::string sessionId;
    std::string archivePath;
    std::optional<std::string> targetDir;
};
BOOST_DESCRIBE_STRUCT(ExtractRemoteArgs, (), (sessionId, archivePath, targetDir))

struct CompressRemoteArgs {
    std::string sessionId;
    std::string parentDir;
    std::vector<std::string> items;
    std::string archiveName;
};
BOOST_DESCRIBE_STRUCT(CompressRemoteArgs, (), (sessionId, parentDir, items, archiveName))

Result<Reply> text_reply(Result<std::string> text) {
    if (!text) return fail(std::move(text.error()));
    return Reply::value(*text);
}

// The local archiver has no time limit: the reply waits for it.
template <class Fn>
awaitable<Result<Reply>> on_pool(Fn fn) {
    // Two failures can come back: the outer one when the run itself failed, the inner one from the
    // archiver. The outer is handled here, the inner in text_reply.
    auto outcome = co_await run_blocking(std::move(fn));
    if (!outcome) co_return fail(std::move(outcome.error()));
    co_return text_reply(std::move(*outcome));
}

awaitable<Result<Reply>> extract_local_body(CommandContext, ExtractLocalArgs args) {
    // The job owns its arguments, so the worker reads nothing from this coroutine's frame. An
    // absent targetDir is passed on as nullopt.
    auto job = [args = std::move(args)] { return local::extract_local_archive(args.archivePath, args.targetDir); };
    co_return co_await on_pool(std::move(job));
}

awaitable<Result<Reply>> compress_local_body(CommandContext, CompressLocalArgs args) {
    auto job = [args = std::move(args)] {
        return local::compress_local_archive(args.parentDir, args.items, args.archiveName);
    };
    co_return co_await on_pool(std::move(job));
}

// The SSH session, or the refusal: FTP sessions have no shell to run the archiver in.
awaitable<Result<std::shared_ptr<SshSession>>> archive_session(AppState& state, const std::string& id,
                                                               std::string_view ftp_refusal) {
    // An id that does not resolve returns the resolver's own error. The refusal text is kept for a
    // session that was found but whose shell() is empty.
    auto files = co_await resolve_remote_files(state, id);
    if (!files) co_return fail(std::move(files.error()));
    auto ssh = (*files)->shell();
    if (!ssh) co_return fail(std::string(ftp_refusal));
    co_return ssh;
}

awaitable<Result<Reply>> extract_remote_body(CommandContext ctx, ExtractRemoteArgs args) {
    auto ssh =
        co_await archive_session(ctx.state, args.sessionId, "Remote archive extraction requires an SSH/SFTP session");
    if (!ssh) co_return fail(std::move(ssh.error()));
    // The first star opens the Result, the second the shared_ptr. ssh stays in this frame across
    // the wait, so the session cannot be destroyed while the archiver uses the reference.
    auto done = co_await extract_remote_archive(**ssh, args.archivePath, args.targetDir);
    co_return text_reply(std::move(done));
}

awaitable<Result<Reply>> compress_remote_body(CommandContext ctx, CompressRemoteArgs args) {
    auto ssh =
        co_await archive_session(ctx.state, args.sessionId, "Remote archive compression requires an SSH/SFTP session");
    if (!ssh) co_return fail(std::move(ssh.error()));
    auto done = co_await compress_remote_archive(**ssh, args.parentDir, args.items, args.archiveName);
    co_return text_reply(std::move(done));
}

// The bool exists so that its initializer runs during static initialization and registers the
// commands.
const bool registered = [] {
    register_command<ExtractLocalArgs>("sftp_extract_local_archive", extract_local_body);
    register_command<CompressLocalArgs>("sftp_compress_local_archive", compress_local_body);
    register_command<ExtractRemoteArgs>("sftp_extract_remote_archive", extract_remote_body);
    register_command<CompressRemoteArgs>("sftp_compress_remote_archive", compress_remote_body);
    return true;
}();

}  // namespace
}  // namespace quillora
