// New remote folders, singly and in batches, with their missing parents.
#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

struct BatchRemoteDirsArgs {
    std::string sessionId;
    std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(BatchRemoteDirsArgs, (), (sessionId, paths))

awaitable<Result<Reply>> create_remote_dir_body(CommandContext ctx, SessionPathArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    // The path goes on as received, and success carries no data: the reply is null.
    auto made = co_await (*files)->make_dir(args.path);
    if (!made) co_return fail(made.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> batch_create_remote_dirs_body(CommandContext ctx, BatchRemoteDirsArgs args) {
    auto paths = args.paths;
    // An empty batch succeeds before the session is looked up, so it answers null even for an
    // unknown session id.
    if (paths.empty()) co_return Reply::null();
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    // The whole list goes to the session in one call, so one status answers for the batch: on
    // failure the caller gets a single error and no list of which folders were made.
    auto made = co_await (*files)->make_dirs(std::move(paths));
    if (!made) co_return fail(made.error());
    co_return Reply::null();
}

const bool registered = [] {
    register_command<SessionPathArgs>("sftp_create_remote_dir", create_remote_dir_body);
    register_command<BatchRemoteDirsArgs>("sftp_batch_create_remote_dirs", batch_create_remote_dirs_body);
    return true;
}();

}  // namespace
}  // namespace quillora
