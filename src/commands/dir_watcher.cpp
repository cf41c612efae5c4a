// The directory-watcher commands: read the arguments, call the watcher's body, shape the reply.
#include "commands/sinks.hpp"
#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "watch/dir_watcher.hpp"

namespace quillora {
namespace {

// Starts, stops, lists and toggles directory watchers that live in the application state, not in
// this code. Each handler passes that state to a watcher function, and the later commands find a
// watcher by its watcherId. Start and toggle also hand over a sink built from the app, and both
// answer with the watcher's record.
struct StartWatcherArgs {
    std::string sessionId;
    LocalPath localDir;
    std::string remoteDir;
    std::optional<std::vector<std::string>> ignorePatterns;
};
BOOST_DESCRIBE_STRUCT(StartWatcherArgs, (), (sessionId, localDir, remoteDir, ignorePatterns))

struct WatcherArgs {
    std::string watcherId;
};
BOOST_DESCRIBE_STRUCT(WatcherArgs, (), (watcherId))

struct ToggleWatcherArgs {
    std::string watcherId;
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(ToggleWatcherArgs, (), (watcherId, enabled))

awaitable<Result<Reply>> start_body(CommandContext ctx, StartWatcherArgs args) {
    DirWatcherSink sink = dir_watcher_sink(ctx.app);
    auto record =
        co_await start_dir_watcher(ctx.state, std::move(sink), std::move(args.sessionId), std::move(args.localDir),
                                   std::move(args.remoteDir), std::move(args.ignorePatterns));
    if (!record) co_return fail(std::move(record.error()));
    co_return Reply::value(*record);
}

awaitable<Result<Reply>> stop_body(CommandContext ctx, WatcherArgs args) {
    // No result is read from the removal, so the reply is null whether or not the id matched a
    // watcher.
    remove_dir_watcher(ctx.state, args.watcherId);
    co_return Reply::null();
}

awaitable<Result<Reply>> list_body(CommandContext ctx, SessionFilterArgs args) {
    co_return Reply::value(list_dir_watchers(ctx.state, args.sessionId));
}

awaitable<Result<Reply>> toggle_body(CommandContext ctx, ToggleWatcherArgs args) {
    // Unlike the start, this call is not awaited: the record is ready when it returns. It takes a
    // sink of its own, built anew for each toggle.
    auto record = toggle_dir_watcher(ctx.state, dir_watcher_sink(ctx.app), args.watcherId, args.enabled);
    if (!record) co_return fail(std::move(record.error()));
    co_return Reply::value(*record);
}

// The body names here recur in the external-edit commands; the unnamed namespace keeps the two
// sets apart at link time.
const bool registered = [] {
    register_command<StartWatcherArgs>("sftp_start_dir_watcher", start_body);
    register_command<WatcherArgs>("sftp_stop_dir_watcher", stop_body);
    register_command<SessionFilterArgs>("sftp_list_dir_watchers", list_body);
    register_command<ToggleWatcherArgs>("sftp_toggle_dir_watcher", toggle_body);
    return true;
}();

}  // namespace
}  // namespace quillora
