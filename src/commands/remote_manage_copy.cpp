// Copying and duplicating within one session's server.
#include "core/command.hpp"
#include "core/remote_paths.hpp"
#include "core/text.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> copy_paths_body(CommandContext ctx, CommandArgs args) {
    const std::string session_id = args.text("sessionId");
    std::vector<std::string> paths = args.texts("paths");
    if (paths.empty()) co_return Reply::null();
    const std::string target_folder = remote_folder_form(args.text("targetDir"));
    if (auto refused = check_copy_into_itself(paths, target_folder); !refused) co_return fail(refused.error());

    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) co_return fail(files.error());
    auto done = co_await (*files)->copy_into(ctx.state, std::move(paths), target_folder);
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> duplicate_body(CommandContext ctx, CommandArgs args) {
    const std::string session_id = args.text("sessionId");
    const std::string source = clean_remote_path(args.text("path"));
    const std::size_t slash = source.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : source.substr(0, slash);
    const std::string name = remote_item_name(source).value_or("file");
    const std::optional<std::string> requested = args.opt_text("newName");
    const std::string_view wanted = requested ? trim_unicode_space(*requested) : std::string_view();
    const std::string new_name = wanted.empty() ? default_duplicate_name(name) : std::string(wanted);

    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) co_return fail(files.error());
    auto destination = co_await (*files)->duplicate(ctx.state, source, parent, new_name);
    if (!destination) co_return fail(destination.error());
    co_return Reply::value(*destination);
}

const bool registered = [] {
    register_command("sftp_copy_remote_paths", copy_paths_body);
    register_command("sftp_duplicate_remote_path", duplicate_body);
    return true;
}();

}  // namespace
}  // namespace quillora
