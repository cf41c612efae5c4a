// The single-file transfer commands: one body for both directions, the engine the session's.
#include <fmt/format.h>

#include "remote/remote_session.hpp"
#include "commands/transfer_targets.hpp"
#include "core/conflict_action.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/transfer_load.hpp"
#include "remote/file_transfer.hpp"
#include "remote/remote_to_remote.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

struct DownloadArgs {
    std::string sessionId;
    std::string transferId;
    std::string remotePath;
    LocalPath localPath;
    std::optional<std::string> conflictAction;
    std::optional<std::uint64_t> fileSize;
    std::optional<std::string> ftpTransferMode;
};
BOOST_DESCRIBE_STRUCT(DownloadArgs, (),
                      (sessionId, transferId, remotePath, localPath, conflictAction, fileSize, ftpTransferMode))

// The download's arguments with the two paths the other way round.
struct UploadArgs {
    std::string sessionId;
    std::string transferId;
    LocalPath localPath;
    std::string remotePath;
    std::optional<std::string> conflictAction;
    std::optional<std::uint64_t> fileSize;
    std::optional<std::string> ftpTransferMode;
};
BOOST_DESCRIBE_STRUCT(UploadArgs, (),
                      (sessionId, transferId, localPath, remotePath, conflictAction, fileSize, ftpTransferMode))

struct RemoteToRemoteArgs {
    std::string srcSessionId;
    std::string destSessionId;
    std::string transferId;
    std::string srcPath;
    std::string destPath;
    std::optional<std::uint64_t> fileSize;
    std::optional<std::string> conflictAction;
};
BOOST_DESCRIBE_STRUCT(RemoteToRemoteArgs, (),
                      (srcSessionId, destSessionId, transferId, srcPath, destPath, fileSize, conflictAction))

struct TransferArgs {
    // The form both directions share once their arguments are read. The strings are filled by
    // position in read_transfer_args, so a change of order here must be made there too, or paths
    // and ids swap without a compile error.
    std::string session_id;
    std::string transfer_id;
    std::string remote_path;
    std::string local_path;
    ConflictAction conflict_action;
    std::optional<std::uint64_t> file_size;
    std::optional<std::string> ftp_mode;
};

// Members are picked by name, so one template serves DownloadArgs and UploadArgs although their
// paths are declared in opposite order. The conflict action is parsed here, once for both.
template <class Args>
TransferArgs read_transfer_args(Args args) {
    return {std::move(args.sessionId),
            std::move(args.transferId),
            std::move(args.remotePath),
            std::move(args.localPath),
            ConflictAction::parse(args.conflictAction),
            args.fileSize,
            std::move(args.ftpTransferMode)};
}

// For the log line: shows the conflict action as it was given, not the choice parsed from it.
std::string optional_forms(const TransferArgs& a) {
    return fmt::format("(conflict: '{}', size: '{}', ftp_mode: '{}')", debug_optional(a.conflict_action.given),
                       debug_optional(a.file_size), debug_optional(a.ftp_mode));
}

FileTransferJob transfer_job(const TransferArgs& a) {
    return {a.transfer_id, a.remote_path, a.local_path, a.conflict_action, a.file_size, a.ftp_mode};
}

enum class Direction { Download, Upload };

awaitable<Result<Reply>> transfer_body(CommandContext ctx, TransferArgs a, Direction direction) {
    // Lives until the body ends, so it spans the wait for the targets as well as the transfer, and
    // is released on every way out.
    const TransferLoad load;
    if (direction == Direction::Download)
        log_info(kTarget, "Command sftp_download: session='{}', transfer_id='{}', remote='{}' -> local='{}' {}",
                 a.session_id, a.transfer_id, a.remote_path, a.local_path, optional_forms(a));
    else
        log_info(kTarget, "Command sftp_upload: session='{}', transfer_id='{}', local='{}' -> remote='{}' {}",
                 a.session_id, a.transfer_id, a.local_path, a.remote_path, optional_forms(a));
    auto files = co_await resolve_remote_files(ctx.state, a.session_id);
    if (!files) co_return fail(files.error());
    // A shown name that stands for two local items reaches neither; one that stands for one item
    // reaches it in either road.
    auto local = resolve_local_path(a.local_path);
    if (!local) co_return fail(local.error());
    // Both ends, so that a download and an upload of one pair of files take turns as well.
    using Use = TargetQueue::Use;
    const bool down = direction == Direction::Download;
    // The written end claims Write and the other Read. Downloading /srv/a to /tmp/a claims Write
    // on the local /tmp/a and Read on the remote /srv/a; the upload of the same pair claims the
    // reverse.
    std::vector<TargetQueue::Claim> claims{local_target(*local, down ? Use::Write : Use::Read),
                                           remote_target(**files, a.remote_path, down ? Use::Read : Use::Write)};
    // The hold has to stay in a named variable: it keeps the claims until the body returns, after
    // the transfer is over. A transfer cancelled while it waits fails here and never starts.
    auto turn = co_await wait_for_targets(ctx.state, a.transfer_id, std::move(claims));
    if (!turn) co_return fail(turn.error());
    // The job is named before the await, and each direction awaits in a statement of its own:
    // g++ 12 can destroy temporaries in an awaited expression twice, and loses a co_await in ?:.
    auto job = transfer_job(a);
    Status done;
    if (direction == Direction::Download)
        done = co_await download_file(**files, ctx.state, ctx.app, std::move(job));
    else
        done = co_await upload_file(**files, ctx.state, ctx.app, std::move(job));
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> remote_to_remote_body(CommandContext ctx, RemoteToRemoteArgs args) {
    const TransferLoad load;
    // The strings are moved out of args, so everything below, the log line included, must read
    // them from the request.
    RemoteTransferRequest request{std::move(args.srcSessionId),
                                  std::move(args.destSessionId),
                                  std::move(args.transferId),
                                  std::move(args.srcPath),
                                  std::move(args.destPath),
                                  args.fileSize,
                                  ConflictAction::parse(args.conflictAction)};
    log_info(kTarget,
             "Command sftp_transfer_remote_to_remote: src_session='{}', dest_session='{}', transfer_id='{}', src='{}' "
             "-> dest='{}', conflict={}",
             request.src_session_id, request.dest_session_id, request.transfer_id, request.src_path, request.dest_path,
             debug_optional(request.conflict_action.given));
    // A side whose session is gone holds no key: the transfer itself names the missing session.
    std::vector<TargetQueue::Claim> claims;
    auto src = co_await resolve_remote_files(ctx.state, request.src_session_id);
    // The path is normalized for the key alone; the request keeps the path it was given.
    if (src) claims.push_back(remote_target(**src, normalize_transfer_path(request.src_path), TargetQueue::Use::Read));
    auto dest = co_await resolve_remote_files(ctx.state, request.dest_session_id);
    if (dest)
        claims.push_back(remote_target(**dest, normalize_transfer_path(request.dest_path), TargetQueue::Use::Write));
    // Both claims go in with one call. Taken one after the other, a copy from A to B and one from
    // B to A could each hold its source and wait for the other without end. With both sessions
    // gone the list is empty.
    auto turn = co_await wait_for_targets(ctx.state, request.transfer_id, std::move(claims));
    if (!turn) co_return fail(turn.error());
    // The request is moved away here, so its transfer id has to be used before this line.
    auto done = co_await transfer_remote_to_remote(ctx.state, ctx.app, std::move(request));
    if (!done) co_return fail(done.error());
    co_return Reply::null();
}

const bool registered = [] {
    // This lambda is not a coroutine: it returns transfer_body's awaitable and its own parameters
    // are gone before the transfer ends. That works because transfer_body takes its arguments by
    // value and keeps them in its own frame.
    register_command<DownloadArgs>("sftp_download", [](CommandContext ctx, DownloadArgs args) {
        return transfer_body(ctx, read_transfer_args(std::move(args)), Direction::Download);
    });
    register_command<UploadArgs>("sftp_upload", [](CommandContext ctx, UploadArgs args) {
        return transfer_body(ctx, read_transfer_args(std::move(args)), Direction::Upload);
    });
    // The transfer gate accepts these three command names from a list of its own, so a renamed
    // command has to be renamed there as well.
    register_command<RemoteToRemoteArgs>("sftp_transfer_remote_to_remote", remote_to_remote_body);
    return true;
}();

}  // namespace
}  // namespace quillora
