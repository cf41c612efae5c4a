// Remote deletion commands: a folder tree or one file, by the session's RemoteFiles (over SFTP or
// the fast "rm -rf" on an SSH session, or over FTP); each may be cancelled by its deletion id. One
// body serves both commands and both roads.
#include "core/command.hpp"
#include "core/deletion_cancel.hpp"
#include "core/log.hpp"
#include "core/remote_paths.hpp"
#include "core/text.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

// Writes a status for the log: "Ok", or the error in its debug_quoted form wrapped in "Err(...)".
std::string outcome_form(const Status& outcome) {
    return outcome ? "Ok" : "Err(" + debug_quoted(outcome.error()) + ")";
}

// What sets the two deletion commands apart: `folder` steers the branches in deletion_body, and
// the arrays hold the log wording. deletion_body keeps a reference to its kind across suspensions,
// which holds because both instances are constants with static storage.
struct DeletionKind {
    bool folder;
    // The log words of each road: [0] FTP, [1] SSH; results get the path and the outcome.
    const char* cancelled[2];
    // Each format gets the path as argument 0 and the outcome as argument 1. The numbered fields
    // let a text leave the path out, as those with only {1} do.
    const char* result[2];
};
constexpr DeletionKind kFolderDeletion{
    true,
    {"[QUILLORA_BACKEND] FTP remove_dir cancelled by user: {}",
     "[QUILLORA_BACKEND] remove_remote_dir cancelled by user: {}"},
    {"[QUILLORA_BACKEND] FTP remove_dir result: {1}", "[QUILLORA_BACKEND] remove_remote_dir result for '{0}': {1}"}};
constexpr DeletionKind kFileDeletion{
    false,
    {"[QUILLORA_BACKEND] FTP remove_file cancelled by user: {}",
     "[QUILLORA_BACKEND] SFTP remove_file cancelled by user: {}"},
    {"[QUILLORA_BACKEND] FTP remove_file result: {1}", "[QUILLORA_BACKEND] SFTP remove_file result: {1}"}};

struct RemoveRemoteFileArgs {
    std::string sessionId;
    std::string path;
    std::optional<std::string> deletionId;
};
BOOST_DESCRIBE_STRUCT(RemoveRemoteFileArgs, (), (sessionId, path, deletionId))

struct RemoveRemoteDirArgs {
    std::string sessionId;
    std::string path;
    std::optional<std::string> deletionId;
    // Absent counts as false. Only a folder deletion reads it.
    std::optional<bool> useFastRm;
};
BOOST_DESCRIBE_STRUCT(RemoveRemoteDirArgs, (), (sessionId, path, deletionId, useFastRm))

// ---- the one body -----------------------------------------------------------------------------

awaitable<Result<Reply>> deletion_body(CommandContext ctx, RemoveRemoteDirArgs args, const DeletionKind& kind) {
    const std::string session_id = args.sessionId;
    const std::string raw_path = args.path;
    const std::optional<std::string> deletion_id = args.deletionId;
    // For a file this is always empty, so remove is called with false for the fast way.
    const std::optional<bool> use_fast_rm = kind.folder ? args.useFastRm : std::nullopt;
    // From here on the normalised path is the one that is checked, logged and removed. Checking
    // one spelling and removing another would let the root check below miss its target.
    const std::string path = kind.folder ? remote_folder_form(raw_path) : clean_remote_path(raw_path);
    if (kind.folder) {
        log_debug(kTarget,
                  "[QUILLORA_BACKEND] sftp_remove_remote_dir: session={}, path='{}', clean_path='{}', "
                  "use_fast_rm={}, deletion_id={}",
                  session_id, raw_path, path, use_fast_rm ? fmt::format("Some({})", *use_fast_rm) : std::string("None"),
                  debug_optional(deletion_id));
        // Refused paths stop here, before the session is even looked up. The check covers folder
        // deletions only.
        if (is_refused_deletion_path(path)) {
            log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", kRefusedDeletionRoot);
            co_return fail(kRefusedDeletionRoot);
        }
    } else {
        log_debug(kTarget, "[QUILLORA_BACKEND] sftp_remove_remote_file: session={}, path='{}', deletion_id={}",
                  session_id, path, debug_optional(deletion_id));
    }
    // Catches an id that was cancelled before the work began, so no session is looked up and
    // nothing is removed. A deletion without an id skips this check and the later one.
    if (deletion_id && ctx.state.is_deletion_cancelled(*deletion_id)) {
        log_debug(kTarget, "[QUILLORA_BACKEND] {} cancelled by user: {}",
                  kind.folder ? "Deletion was" : "File deletion", *deletion_id);
        co_return fail(kDeletionCancelled);
    }

    auto files = co_await resolve_remote_files(ctx.state, session_id);
    if (!files) {
        log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", files.error());
        co_return fail(files.error());
    }
    // The log words of the road: over a connection that runs commands (SSH) or over FTP.
    const int road = (*files)->capabilities().runs_commands ? 1 : 0;
    if (road == 0 && kind.folder)
        log_debug(kTarget, "[QUILLORA_BACKEND] Removing directory via FTP session: '{}'", path);
    // The work is not awaited here but handed over, so that the next line can watch for
    // cancellation around it. The path and the id are locals of this coroutine and stay alive
    // until that wait is over.
    awaitable<Status> work = (*files)->remove(path, kind.folder, use_fast_rm.value_or(false), ctx.state, deletion_id);
    // Two layers come back: the outer one is empty when the deletion was cancelled, and the inner
    // one is the status of the removal itself. Hence `!outcome` means cancelled, while `!*outcome`
    // further down means the removal failed.
    auto outcome = co_await unless_deletion_cancelled(std::move(work), ctx.state, deletion_id);
    if (!outcome) {
        // The text is picked by `road` while running, so fmt cannot check it at compile time and
        // needs fmt::runtime. Each text in `cancelled` must therefore fit the single argument
        // given here.
        log_debug(kTarget, fmt::runtime(kind.cancelled[road]), debug_optional(deletion_id));
        co_return fail(kDeletionCancelled);
    }
    // Logged before the last cancellation check, so the log keeps the real outcome even when the
    // caller is told that the deletion was cancelled.
    log_debug(kTarget, fmt::runtime(kind.result[road]), path, outcome_form(*outcome));
    // A deletion whose id was cancelled meanwhile is reported cancelled, whatever the work did.
    if (deletion_id && ctx.state.is_deletion_cancelled(*deletion_id)) co_return fail(kDeletionCancelled);
    if (!*outcome) co_return fail(outcome->error());
    co_return Reply::null();
}

awaitable<Result<Reply>> remove_dir_body(CommandContext ctx, RemoveRemoteDirArgs args) {
    co_return co_await deletion_body(std::move(ctx), std::move(args), kFolderDeletion);
}

awaitable<Result<Reply>> remove_file_body(CommandContext ctx, RemoveRemoteFileArgs file) {
    // Filled by position, so the order must follow the fields of RemoveRemoteDirArgs: session,
    // path, deletion id, fast flag. The first two are both strings, and swapping them would still
    // compile.
    RemoveRemoteDirArgs args{std::move(file.sessionId), std::move(file.path), std::move(file.deletionId), std::nullopt};
    co_return co_await deletion_body(std::move(ctx), std::move(args), kFileDeletion);
}

const bool registered = [] {
    register_command<RemoveRemoteDirArgs>("sftp_remove_remote_dir", remove_dir_body);
    register_command<RemoveRemoteFileArgs>("sftp_remove_remote_file", remove_file_body);
    return true;
}();

}  // namespace
}  // namespace quillora
