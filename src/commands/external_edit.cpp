// The external-edit commands: read the arguments, call the edit's body, shape the reply.
#include "commands/sinks.hpp"
#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "watch/external_edit.hpp"

namespace quillora {
namespace {

// Starts, stops, lists and retries external edits kept in the application state. A start takes a
// session and a remote path and answers with a record; stop and retry then name the edit by its
// editId. Start and retry are awaited and each gets a new sink built from the app, while stop and
// list finish without suspending.
struct StartEditArgs {
    std::string sessionId;
    std::string remotePath;
    std::optional<std::string> preferredEditor;
};
BOOST_DESCRIBE_STRUCT(StartEditArgs, (), (sessionId, remotePath, preferredEditor))

struct EditArgs {
    std::string editId;
};
BOOST_DESCRIBE_STRUCT(EditArgs, (), (editId))

awaitable<Result<Reply>> start_body(CommandContext ctx, StartEditArgs args) {
    ExternalEditSink sink = external_edit_sink(ctx.app);
    auto record = co_await start_external_edit(ctx.state, std::move(sink), std::move(args.sessionId),
                                               std::move(args.remotePath), std::move(args.preferredEditor));
    if (!record) co_return fail(std::move(record.error()));
    co_return Reply::value(*record);
}

awaitable<Result<Reply>> stop_body(CommandContext ctx, EditArgs args) {
    // Nothing is read back from the stop, so the reply is null even when no edit has this id.
    stop_external_edit(ctx.state, args.editId);
    co_return Reply::null();
}

awaitable<Result<Reply>> list_body(CommandContext ctx, SessionFilterArgs args) {
    co_return Reply::value(list_external_edits(ctx.state, args.sessionId));
}

awaitable<Result<Reply>> retry_body(CommandContext ctx, EditArgs args) {
    ExternalEditSink sink = external_edit_sink(ctx.app);
    // editId is passed without a move and stays in args, which lives in this frame until the retry
    // has finished. Success carries no record, only null.
    auto retried = co_await retry_external_edit_upload(ctx.state, std::move(sink), args.editId);
    if (!retried) co_return fail(std::move(retried.error()));
    co_return Reply::null();
}

const bool registered = [] {
    register_command<StartEditArgs>("sftp_start_external_edit", start_body);
    register_command<EditArgs>("sftp_stop_external_edit", stop_body);
    register_command<SessionFilterArgs>("sftp_list_active_external_edits", list_body);
    register_command<EditArgs>("sftp_retry_external_edit_upload", retry_body);
    return true;
}();

}  // namespace
}  // namespace quillora
