// The directory-watcher commands: read the arguments, call the watcher's body, shape the reply.
#include "commands/sinks.hpp"
#include "core/command.hpp"
#include "watch/dir_watcher.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> start_body(CommandContext ctx, CommandArgs args) {
    DirWatcherSink sink = dir_watcher_sink(ctx.app);
    auto record = co_await start_dir_watcher(ctx.state, std::move(sink), args.text("sessionId"), args.text("localDir"),
                                             args.text("remoteDir"), args.opt_texts("ignorePatterns"));
    if (!record) co_return fail(std::move(record.error()));
    co_return Reply::value(*record);
}

awaitable<Result<Reply>> stop_body(CommandContext ctx, CommandArgs args) {
    remove_dir_watcher(ctx.state, args.text("watcherId"));
    co_return Reply::null();
}

awaitable<Result<Reply>> list_body(CommandContext ctx, CommandArgs args) {
    co_return Reply::value(list_dir_watchers(ctx.state, args.opt_text("sessionId")));
}

awaitable<Result<Reply>> toggle_body(CommandContext ctx, CommandArgs args) {
    auto record =
        toggle_dir_watcher(ctx.state, dir_watcher_sink(ctx.app), args.text("watcherId"), args.boolean("enabled"));
    if (!record) co_return fail(std::move(record.error()));
    co_return Reply::value(*record);
}

const bool registered = [] {
    register_command("sftp_start_dir_watcher", start_body);
    register_command("sftp_stop_dir_watcher", stop_body);
    register_command("sftp_list_dir_watchers", list_body);
    register_command("sftp_toggle_dir_watcher", toggle_body);
    return true;
}();

}  // namespace
}  // namespace quillora
