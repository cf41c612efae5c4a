// Copying and duplicating within one session's server.
#include "core/command.hpp"
#include "core/remote_paths.hpp"
#include "core/text.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

// Items copied into one folder of the same server.
struct RemoteItemsToFolderArgs {
    std::string sessionId;
    std::vector<std::string> paths;
    std::string targetDir;
};
BOOST_DESCRIBE_STRUCT(RemoteItemsToFolderArgs, (), (sessionId, paths, targetDir))

struct DuplicateRemoteArgs {
    std::string sessionId;
    std::string path;
    std::optional<std::string> newName;
};
BOOST_DESCRIBE_STRUCT(DuplicateRemoteArgs, (), (sessionId, path, newName))

awaitable<Result<Reply>> copy_paths_body(CommandContext ctx, RemoteItemsToFolderArgs args) {
    const std::string session_id = args.sessionId;
    std::vector<std::string> paths = args.paths;
    // Nothing to copy is a success, answered before the target folder is checked or the session is
    // looked up.
    if (paths.empty()) co_return Reply::null();
    const std::string target_folder = remote_folder_form(args.targetDir);
    // This runs before the session lookup, so a refused copy sends nothing to the server. It also
    // has to come before copy_into, which takes `paths` by move and would leave nothing to check.
    // The paths are still as the caller sent them; only the target has been put into folder form.
    if (auto refused = check_copy_into_itself(paths, target_folder); !refused) co_return fail(refused.error());

    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) co_return fail(files.error());
    auto done = co_await (*files)->copy_into(ctx.state, std::move(paths), target_folder);
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> duplicate_body(CommandContext ctx, DuplicateRemoteArgs args) {
    const std::string session_id = args.sessionId;
    const std::string source = clean_remote_path(args.path);
    const std::size_t slash = source.rfind('/');
    // A source of "/srv/a.txt" has its last slash at index 4, which gives the parent "/srv". Both
    // "/a.txt" (slash at 0) and "a.txt" (no slash) give an empty parent.
    const std::string parent = slash == std::string::npos ? std::string() : source.substr(0, slash);
    // "file" stands in when no item name can be taken from the source, so the default name below
    // has something to build on.
    const std::string name = remote_item_name(source).value_or("file");
    const std::optional<std::string> requested = args.newName;
    // `wanted` is a view, so `requested` must outlive it, until `new_name` is built. An absent,
    // empty or all-space name ends up empty here and falls back to the default name; " b.txt "
    // becomes "b.txt".
    const std::string_view wanted = requested ? trim_unicode_space(*requested) : std::string_view();
    const std::string new_name = wanted.empty() ? default_duplicate_name(name) : std::string(wanted);

    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) co_return fail(files.error());
    auto destination = co_await (*files)->duplicate(ctx.state, source, parent, new_name);
    if (!destination) co_return fail(destination.error());
    // The reply is the path that duplicate returned, not one joined here from `parent` and
    // `new_name`.
    co_return Reply::value(*destination);
}

const bool registered = [] {
    register_command<RemoteItemsToFolderArgs>("sftp_copy_remote_paths", copy_paths_body);
    register_command<DuplicateRemoteArgs>("sftp_duplicate_remote_path", duplicate_body);
    return true;
}();

}  // namespace
}  // namespace quillora
