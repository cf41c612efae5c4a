// Copying and duplicating within one session's server. The SSH map is consulted before the FTP map.
#include "core/command.hpp"
#include "core/text.hpp"
#include "ftp/manage_ops.hpp"
#include "ftp/session.hpp"
#include "remote/client_copy.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/copy.hpp"
#include "sftp/sessions.hpp"
#include "ssh/session.hpp"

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
    if (paths.empty()) co_return Reply::null();
    const std::string target_folder = remote_folder_form(args.targetDir);
    if (auto refused = check_copy_into_itself(paths, target_folder); !refused) co_return fail(refused.error());

    if (auto ssh = co_await ctx.state.get_ssh_session(session_id)) {
        auto done = co_await copy_remote_paths_on_ssh(ctx.state, session_id, ssh, std::move(paths), target_folder);
        if (!done) co_return fail(done.error());
        co_return Reply::null();
    }
    if (auto ftp = co_await ctx.state.get_ftp_session(session_id)) {
        // One file at a time; the first failure ends the copy, earlier items stay copied.
        for (const auto& path : paths) {
            std::string source = clean_remote_path(path);
            std::string destination = destination_in_folder(target_folder, remote_item_name(source).value_or("file"));
            auto done = co_await ftp_copy_via_temp(*ftp, std::move(source), std::move(destination));
            if (!done) co_return fail(done.error());
        }
        co_return Reply::null();
    }
    co_return fail(session_not_found(session_id));
}

awaitable<Result<Reply>> duplicate_body(CommandContext ctx, DuplicateRemoteArgs args) {
    const std::string session_id = args.sessionId;
    const std::string source = clean_remote_path(args.path);
    const std::size_t slash = source.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : source.substr(0, slash);
    const std::string name = remote_item_name(source).value_or("file");
    const std::optional<std::string> requested = args.newName;
    const std::string_view wanted = requested ? trim_unicode_space(*requested) : std::string_view();
    const std::string new_name = wanted.empty() ? default_duplicate_name(name) : std::string(wanted);

    if (auto ssh = co_await ctx.state.get_ssh_session(session_id)) {
        auto sftp = co_await primary_sftp(*ssh);
        if (!sftp) co_return fail(sftp.error());
        auto destination = co_await free_duplicate_destination(**sftp, parent, new_name);
        if (!destination) co_return fail(destination.error());
        auto done = co_await duplicate_remote_path_on_ssh(ctx.state, session_id, ssh, source, *destination);
        if (!done) co_return fail(done.error());
        co_return Reply::value(*destination);
    }
    if (auto ftp = co_await ctx.state.get_ftp_session(session_id)) {
        std::string destination = duplicate_destination(parent, new_name);
        auto done = co_await ftp_copy_via_temp(*ftp, source, destination);
        if (!done) co_return fail(done.error());
        co_return Reply::value(destination);
    }
    co_return fail(session_not_found(session_id));
}

const bool registered = [] {
    register_command<RemoteItemsToFolderArgs>("sftp_copy_remote_paths", copy_paths_body);
    register_command<DuplicateRemoteArgs>("sftp_duplicate_remote_path", duplicate_body);
    return true;
}();

}  // namespace
}  // namespace quillora
