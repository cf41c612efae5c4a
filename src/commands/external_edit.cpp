// The external-edit commands: read the arguments, call the edit's body, shape the reply.
#include "commands/sinks.hpp"
#include "core/command.hpp"
#include "watch/external_edit.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> start_body(CommandContext ctx, CommandArgs args) {
    ExternalEditSink sink = external_edit_sink(ctx.app);
    auto record = co_await start_external_edit(ctx.state, std::move(sink), args.text("sessionId"),
                                               args.text("remotePath"), args.opt_text("preferredEditor"));
    if (!record) co_return fail(std::move(record.error()));
    co_return Reply::value(*record);
}

awaitable<Result<Reply>> stop_body(CommandContext ctx, CommandArgs args) {
    stop_external_edit(ctx.state, args.text("editId"));
    co_return Reply::null();
}

awaitable<Result<Reply>> list_body(CommandContext ctx, CommandArgs args) {
    co_return Reply::value(list_external_edits(ctx.state, args.opt_text("sessionId")));
}

awaitable<Result<Reply>> retry_body(CommandContext ctx, CommandArgs args) {
    ExternalEditSink sink = external_edit_sink(ctx.app);
    auto retried = co_await retry_external_edit_upload(ctx.state, std::move(sink), args.text("editId"));
    if (!retried) co_return fail(std::move(retried.error()));
    co_return Reply::null();
}

const bool registered = [] {
    register_command("sftp_start_external_edit", start_body);
    register_command("sftp_stop_external_edit", stop_body);
    register_command("sftp_list_active_external_edits", list_body);
    register_command("sftp_retry_external_edit_upload", retry_body);
    return true;
}();

}  // namespace
}  // namespace quillora
