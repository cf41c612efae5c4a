// Remote deletion commands: a folder tree or one file, over SFTP (or the fast "rm -rf") on an SSH
// session, or through the FTP side; each may be cancelled by its deletion id. One body serves both
// commands and both roads; the road is chosen once, by the session.
#include "remote/remote_session.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/text.hpp"
#include "ftp/manage_ops.hpp"
#include "ftp/session.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/delete.hpp"
#include "sftp/sessions.hpp"
#include "ssh/session.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

std::string outcome_form(const Status& outcome) { return outcome ? "Ok" : "Err(" + debug_quoted(outcome.error()) + ")"; }

struct DeletionKind {
    bool folder;
    // The log words of each road: [0] FTP, [1] SSH; results get the path and the outcome.
    const char* cancelled[2];
    const char* result[2];
};
constexpr DeletionKind kFolderDeletion{
    true,
    {"[QUILLORA_BACKEND] FTP remove_dir cancelled by user: {}", "[QUILLORA_BACKEND] remove_remote_dir cancelled by user: {}"},
    {"[QUILLORA_BACKEND] FTP remove_dir result: {1}", "[QUILLORA_BACKEND] remove_remote_dir result for '{0}': {1}"}};
constexpr DeletionKind kFileDeletion{
    false,
    {"[QUILLORA_BACKEND] FTP remove_file cancelled by user: {}", "[QUILLORA_BACKEND] SFTP remove_file cancelled by user: {}"},
    {"[QUILLORA_BACKEND] FTP remove_file result: {1}", "[QUILLORA_BACKEND] SFTP remove_file result: {1}"}};

// ---- the FTP road: blocking work that only its stop flag halts ------------------------------

awaitable<void> deliver_ftp_removal(std::shared_ptr<FtpSession> session, bool folder, std::string path,
                                    FtpStopFlag stop, std::shared_ptr<Oneshot<Status>> out) {
    // No co_await inside ?: here: g++ 12 destroys the unused branch's temporaries too.
    Status done;
    if (folder) done = co_await ftp_remove_dir(*session, std::move(path), std::move(stop));
    else done = co_await ftp_remove_file(*session, std::move(path), std::move(stop));
    out->try_send(boost::system::error_code{}, std::move(done));
}

// The removal in a task of its own, so that a deadline or a cancellation answers at once; the
// caller raises the stop flag on its way out, and the removal sends nothing more after that.
awaitable<Status> ftp_removal_within(std::shared_ptr<FtpSession> session, bool folder, std::string path,
                                     FtpStopFlag stop) {
    const auto limit = folder ? deletion_timings().ftp_dir : deletion_timings().ftp_file;
    std::string timeout_text = folder ? fmt::format("FTP remove_dir timed out for '{}'", path)
                                      : fmt::format("FTP remove_file timed out after 15s for '{}'", path);
    auto out = std::make_shared<Oneshot<Status>>(co_await asio::this_coro::executor, 1);
    spawn_task(deliver_ftp_removal(std::move(session), folder, std::move(path), std::move(stop), out));
    auto done = co_await receive_within<Status>(*out, limit);
    if (!done) co_return fail(std::move(timeout_text));
    co_return std::move(*done);
}

struct RaiseOnExit {
    FtpStopFlag flag;
    ~RaiseOnExit() { flag->store(true); }
};

// ---- the SSH road -----------------------------------------------------------------------------

awaitable<Status> ssh_removal(std::shared_ptr<SshSession> ssh, bool folder, std::string path, bool use_fast_rm,
                              AppState& state, std::optional<std::string> deletion_id) {
    auto sftp = co_await primary_sftp(*ssh);
    if (!sftp) co_return fail(sftp.error());
    if (!folder) co_return co_await remove_remote_file(**sftp, std::move(path));
    co_return co_await delete_remote_command(use_fast_rm, std::move(path), *ssh, **sftp, state, std::move(deletion_id));
}

// ---- the one body -----------------------------------------------------------------------------

awaitable<Result<Reply>> deletion_body(CommandContext ctx, CommandArgs args, const DeletionKind& kind) {
    const std::string session_id = args.text("sessionId");
    const std::string raw_path = args.text("path");
    const std::optional<std::string> deletion_id = args.opt_text("deletionId");
    const std::optional<bool> use_fast_rm = kind.folder ? args.opt_bool("useFastRm") : std::nullopt;
    const std::string path = kind.folder ? remote_folder_form(raw_path) : clean_remote_path(raw_path);
    if (kind.folder) {
        log_debug(kTarget,
                  "[QUILLORA_BACKEND] sftp_remove_remote_dir: session={}, path='{}', clean_path='{}', "
                  "use_fast_rm={}, deletion_id={}",
                  session_id, raw_path, path,
                  use_fast_rm ? fmt::format("Some({})", *use_fast_rm) : std::string("None"),
                  debug_optional(deletion_id));
        if (is_refused_deletion_path(path)) {
            log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", kRefusedDeletionRoot);
            co_return fail(kRefusedDeletionRoot);
        }
    } else {
        log_debug(kTarget, "[QUILLORA_BACKEND] sftp_remove_remote_file: session={}, path='{}', deletion_id={}",
                  session_id, path, debug_optional(deletion_id));
    }
    if (deletion_id && ctx.state.is_deletion_cancelled(*deletion_id)) {
        log_debug(kTarget, "[QUILLORA_BACKEND] {} cancelled by user: {}",
                  kind.folder ? "Deletion was" : "File deletion", *deletion_id);
        co_return fail(kDeletionCancelled);
    }

    auto session = co_await resolve_remote_session(ctx.state, session_id);
    if (!session) {
        log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", session.error());
        co_return fail(session.error());
    }
    const int road = session->ftp ? 0 : 1;
    RaiseOnExit stop{std::make_shared<std::atomic<bool>>(false)};
    awaitable<Status> work = [&]() -> awaitable<Status> {
        if (session->ftp) {
            if (kind.folder) log_debug(kTarget, "[QUILLORA_BACKEND] Removing directory via FTP session: '{}'", path);
            return ftp_removal_within(session->ftp, kind.folder, path, stop.flag);
        }
        return ssh_removal(session->ssh, kind.folder, path, use_fast_rm.value_or(false), ctx.state, deletion_id);
    }();
    auto outcome = co_await unless_deletion_cancelled(std::move(work), ctx.state, deletion_id);
    if (!outcome) {
        log_debug(kTarget, fmt::runtime(kind.cancelled[road]), debug_optional(deletion_id));
        co_return fail(kDeletionCancelled);
    }
    log_debug(kTarget, fmt::runtime(kind.result[road]), path, outcome_form(*outcome));
    // A deletion whose id was cancelled meanwhile is reported cancelled, whatever the work did.
    if (deletion_id && ctx.state.is_deletion_cancelled(*deletion_id)) co_return fail(kDeletionCancelled);
    if (!*outcome) co_return fail(outcome->error());
    co_return Reply::null();
}

awaitable<Result<Reply>> remove_dir_body(CommandContext ctx, CommandArgs args) {
    co_return co_await deletion_body(std::move(ctx), std::move(args), kFolderDeletion);
}

awaitable<Result<Reply>> remove_file_body(CommandContext ctx, CommandArgs args) {
    co_return co_await deletion_body(std::move(ctx), std::move(args), kFileDeletion);
}

const bool registered = [] {
    register_command("sftp_remove_remote_dir", remove_dir_body);
    register_command("sftp_remove_remote_file", remove_file_body);
    return true;
}();

}  // namespace
}  // namespace quillora
