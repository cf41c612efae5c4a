// What the remote pane asks about items without moving them: folder sizes, checksums and whether
// a transfer's destination already exists.
#include <sys/stat.h>

#include <filesystem>

#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "core/conflict_info.hpp"
#include "core/paths.hpp"
#include "core/remote_paths.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

struct RemoteChecksumArgs {
    std::string sessionId;
    std::string path;
    std::string algorithm;
};
BOOST_DESCRIBE_STRUCT(RemoteChecksumArgs, (), (sessionId, path, algorithm))

// The path is a local one unless isRemote.
struct CheckConflictArgs {
    std::optional<std::string> sessionId;
    LocalPathUnless<"isRemote"> path;
    bool isRemote = false;
};
BOOST_DESCRIBE_STRUCT(CheckConflictArgs, (), (sessionId, path, isRemote))

// A server that runs no commands says why; an unknown id answers the command's own failure.
awaitable<Result<Reply>> dir_size_body(CommandContext ctx, SessionPathArgs args) {
    const std::string path = clean_remote_path(args.path);
    const std::string session_id = args.sessionId;
    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) co_return fail(kDirSizeFailed);
    auto size = co_await (*files)->folder_size(path);
    if (!size) co_return fail(size.error());
    co_return Reply::value(*size);
}

awaitable<Result<Reply>> checksum_body(CommandContext ctx, RemoteChecksumArgs args) {
    const std::string session_id = args.sessionId;
    const std::string path = clean_remote_path(args.path);
    const bool md5 = is_md5_choice(args.algorithm);
    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) co_return fail("Failed to calculate remote file checksum");
    auto digest = co_await (*files)->checksum(path, md5);
    if (!digest) co_return fail(digest.error());
    co_return Reply::value(*digest);
}

// The local side follows links: a dangling link counts as missing. A shown name that stands for
// two items is refused, as the transfer would refuse it.
awaitable<Result<ConflictInfo>> local_conflict_info(std::string path) {
    auto resolved = resolve_local_path(path);
    if (!resolved) co_return fail(resolved.error());
    std::filesystem::path native = std::move(*resolved);
    std::error_code error;
    if (!std::filesystem::exists(native, error)) co_return ConflictInfo{};
    auto read = [native]() -> std::optional<ConflictInfo> {
        struct stat st {};
        if (::stat(native.c_str(), &st) != 0) return std::nullopt;
        ConflictInfo info;
        info.exists = true;
        info.size = static_cast<std::uint64_t>(st.st_size);
        info.modified = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
        return info;
    };
    auto info = co_await run_blocking(std::move(read));
    if (!info || !*info) co_return ConflictInfo{true, 0, 0};
    co_return **info;
}

awaitable<Result<Reply>> check_conflict_body(CommandContext ctx, CheckConflictArgs args) {
    const std::string path = args.path;
    if (!args.isRemote) {
        auto info = co_await local_conflict_info(path);
        if (!info) co_return fail(info.error());
        co_return Reply::value(*info);
    }

    const std::optional<std::string> session_id = args.sessionId;
    if (!session_id) co_return fail("No session ID provided for remote check");
    auto files = co_await resolve_remote_files(ctx.state, *session_id);
    if (!files) co_return fail(files.error());
    auto info = co_await (*files)->conflict_info(path);
    if (!info) co_return fail(info.error());
    co_return Reply::value(*info);
}

const bool registered = [] {
    register_command<SessionPathArgs>("sftp_get_remote_dir_size", dir_size_body);
    register_command<RemoteChecksumArgs>("sftp_calculate_remote_checksum", checksum_body);
    register_command<CheckConflictArgs>("sftp_check_conflict", check_conflict_body);
    return true;
}();

}  // namespace
}  // namespace quillora
