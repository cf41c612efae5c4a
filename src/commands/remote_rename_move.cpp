// Renaming one remote item, and moving items into a folder of the same server.
#include <fmt/format.h>

#include "remote/remote_session.hpp"
#include "core/command.hpp"
#include "core/remote_paths.hpp"

namespace quillora {
namespace {

struct RenameRemoteArgs {
    std::string sessionId;
    std::string oldPath;
    std::string newPath;
};
BOOST_DESCRIBE_STRUCT(RenameRemoteArgs, (), (sessionId, oldPath, newPath))

// Items moved into one folder of the same server.
struct MoveRemoteArgs {
    std::string sessionId;
    std::vector<std::string> paths;
    std::string targetDir;
};
BOOST_DESCRIBE_STRUCT(MoveRemoteArgs, (), (sessionId, paths, targetDir))

awaitable<Result<Reply>> rename_remote_body(CommandContext ctx, RenameRemoteArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    auto renamed = co_await (*files)->rename(args.oldPath, args.newPath);
    if (!renamed) co_return fail(renamed.error());
    co_return Reply::null();
}

// One move per item, in order, each on the session as it is then: one closed meanwhile ends the
// move. The first failure ends it too; the items before it stay moved.
awaitable<Result<Reply>> move_remote_paths_body(CommandContext ctx, MoveRemoteArgs args) {
    const std::string id = args.sessionId;
    const std::string target = remote_folder_form(args.targetDir);
    for (const auto& path : args.paths) {
        const std::string source = clean_remote_path(path);
        const auto name = remote_item_name(source);
        if (!name || *name == "." || *name == "..") continue;
        const std::string destination = destination_in_folder(target, *name);
        if (source == destination) continue;
        if (is_inside_own_folder(source, destination))
            co_return fail(fmt::format("Cannot move '{}' into its own subdirectory '{}'", source, destination));
        auto files = co_await resolve_remote_files(ctx.state, id);
        if (!files) co_return fail(files.error());
        auto moved = co_await (*files)->move(source, destination);
        if (!moved) co_return fail(moved.error());
    }
    co_return Reply::null();
}

const bool registered = [] {
    register_command<RenameRemoteArgs>("sftp_rename_remote", rename_remote_body);
    register_command<MoveRemoteArgs>("sftp_move_remote_paths", move_remote_paths_body);
    return true;
}();

}  // namespace
}  // namespace quillora
