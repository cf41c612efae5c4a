// New remote folders, singly and in batches, with their missing parents.
#include "commands/remote_routing.hpp"
#include "core/command.hpp"
#include "ftp/remote_ops.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/sessions.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> create_remote_dir_body(CommandContext ctx, CommandArgs args) {
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    Status made;
    if (session->ftp) {
        made = co_await ftp_make_dir(*session->ftp, args.text("path"));
    } else {
        auto sftp = co_await primary_sftp(*session->ssh);
        if (!sftp) co_return fail(sftp.error());
        made = co_await make_remote_dir(**sftp, args.text("path"));
    }
    if (!made) co_return fail(made.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> batch_create_remote_dirs_body(CommandContext ctx, CommandArgs args) {
    auto paths = args.texts("paths");
    if (paths.empty()) co_return Reply::null();
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    Status made;
    if (session->ftp) {
        made = co_await ftp_batch_create_dirs(*session->ftp, std::move(paths));
    } else {
        auto sftp = co_await primary_sftp(*session->ssh);
        if (!sftp) co_return fail(sftp.error());
        made = co_await batch_create_remote_dirs(**sftp, std::move(paths));
    }
    if (!made) co_return fail(made.error());
    co_return Reply::null();
}

const bool registered = [] {
    register_command("sftp_create_remote_dir", create_remote_dir_body);
    register_command("sftp_batch_create_remote_dirs", batch_create_remote_dirs_body);
    return true;
}();

}  // namespace
}  // namespace quillora
