// Remote deletion commands: a folder tree or one file, over SFTP (or the fast "rm -rf") on an SSH
// session, or through the FTP side; each may be cancelled by its deletion id.
#include "commands/remote_routing.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "ftp/pending_ops.hpp"
#include "ftp/session.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/delete.hpp"
#include "core/oneshot.hpp"
#include "ssh/session.hpp"
#include "ssh/sftp_sessions.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

// ---- diagnostic forms of the log lines ------------------------------------------------------

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string optional_form(const std::optional<std::string>& value) { return value ? quote_text(*value) : "None"; }
std::string optional_form(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "None"; }
std::string outcome_form(const Status& outcome) { return outcome ? "Ok" : "Err(" + quote_text(outcome.error()) + ")"; }

// ---- FTP work, which runs on a blocking thread and cannot be stopped ------------------------

using FtpRemoval = awaitable<Status> (*)(const FtpSession&, std::string);

awaitable<void> deliver_ftp_removal(std::shared_ptr<FtpSession> session, FtpRemoval removal, std::string path,
                                    std::shared_ptr<Oneshot<Status>> out) {
    Status done = co_await removal(*session, std::move(path));
    out->try_send(boost::system::error_code{}, std::move(done));
}

// The removal in a task of its own, so that a deadline or a cancellation answers at once; the
// removal itself goes on to its end and its result is dropped.
awaitable<Status> ftp_removal_within(std::shared_ptr<FtpSession> session, FtpRemoval removal, std::string path,
                                     std::chrono::milliseconds limit, std::string timeout_text) {
    auto out = std::make_shared<Oneshot<Status>>(co_await asio::this_coro::executor, 1);
    spawn_task(deliver_ftp_removal(std::move(session), removal, std::move(path), out));
    auto done = co_await receive_within<Status>(*out, limit);
    if (!done) co_return fail(std::move(timeout_text));
    co_return std::move(*done);
}

// The last word: a deletion whose id was cancelled meanwhile is reported cancelled, whatever the work did.
Result<Reply> final_answer(const AppState& state, const std::optional<std::string>& deletion_id,
                           const Status& outcome) {
    if (deletion_id && state.is_deletion_cancelled(*deletion_id)) return fail(kDeletionCancelled);
    if (!outcome) return fail(outcome.error());
    return Reply::null();
}

awaitable<Result<Reply>> remove_dir_body(CommandContext ctx, CommandArgs args) {
    const std::string session_id = args.text("sessionId");
    const std::string raw_path = args.text("path");
    const std::optional<std::string> deletion_id = args.opt_text("deletionId");
    const std::optional<bool> use_fast_rm = args.opt_bool("useFastRm");
    const std::string path = remote_folder_form(raw_path);
    log_debug(kTarget,
              "[QUILLORA_BACKEND] sftp_remove_remote_dir: session={}, path='{}', clean_path='{}', use_fast_rm={}, "
              "deletion_id={}",
              session_id, raw_path, path, optional_form(use_fast_rm), optional_form(deletion_id));

    if (is_refused_deletion_path(path)) {
        log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", kRefusedDeletionRoot);
        co_return fail(kRefusedDeletionRoot);
    }
    if (deletion_id && ctx.state.is_deletion_cancelled(*deletion_id)) {
        log_debug(kTarget, "[QUILLORA_BACKEND] Deletion was cancelled by user: {}", *deletion_id);
        co_return fail(kDeletionCancelled);
    }

    if (auto ftp = co_await ctx.state.get_ftp_session(session_id)) {
        log_debug(kTarget, "[QUILLORA_BACKEND] Removing directory via FTP session: '{}'", path);
        auto work = ftp_removal_within(std::move(ftp), &ftp_remove_dir, path, deletion_timings().ftp_dir,
                                       fmt::format("FTP remove_dir timed out for '{}'", path));
        auto outcome = co_await unless_deletion_cancelled(std::move(work), ctx.state, deletion_id);
        if (!outcome) {
            log_debug(kTarget, "[QUILLORA_BACKEND] FTP remove_dir cancelled by user: {}", optional_form(deletion_id));
            co_return fail(kDeletionCancelled);
        }
        log_debug(kTarget, "[QUILLORA_BACKEND] FTP remove_dir result: {}", outcome_form(*outcome));
        co_return final_answer(ctx.state, deletion_id, *outcome);
    }

    auto ssh = co_await ctx.state.get_ssh_session(session_id);
    if (!ssh) {
        std::string error = session_not_found(session_id);
        log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", error);
        co_return fail(error);
    }
    auto sftp = co_await primary_sftp(*ssh);
    if (!sftp) co_return fail(sftp.error());
    auto work = delete_remote_command(use_fast_rm.value_or(false), path, *ssh, **sftp, ctx.state, deletion_id);
    auto outcome = co_await unless_deletion_cancelled(std::move(work), ctx.state, deletion_id);
    if (!outcome) {
        log_debug(kTarget, "[QUILLORA_BACKEND] remove_remote_dir cancelled by user: {}", optional_form(deletion_id));
        co_return fail(kDeletionCancelled);
    }
    log_debug(kTarget, "[QUILLORA_BACKEND] remove_remote_dir result for '{}': {}", path, outcome_form(*outcome));
    co_return final_answer(ctx.state, deletion_id, *outcome);
}

awaitable<Result<Reply>> remove_file_body(CommandContext ctx, CommandArgs args) {
    const std::string session_id = args.text("sessionId");
    const std::optional<std::string> deletion_id = args.opt_text("deletionId");
    const std::string path = clean_remote_path(args.text("path"));
    log_debug(kTarget, "[QUILLORA_BACKEND] sftp_remove_remote_file: session={}, path='{}', deletion_id={}", session_id,
              path, optional_form(deletion_id));

    if (deletion_id && ctx.state.is_deletion_cancelled(*deletion_id)) {
        log_debug(kTarget, "[QUILLORA_BACKEND] File deletion cancelled by user: {}", *deletion_id);
        co_return fail(kDeletionCancelled);
    }

    if (auto ftp = co_await ctx.state.get_ftp_session(session_id)) {
        auto work = ftp_removal_within(std::move(ftp), &ftp_remove_file, path, deletion_timings().ftp_file,
                                       fmt::format("FTP remove_file timed out after 15s for '{}'", path));
        auto outcome = co_await unless_deletion_cancelled(std::move(work), ctx.state, deletion_id);
        if (!outcome) {
            log_debug(kTarget, "[QUILLORA_BACKEND] FTP remove_file cancelled by user: {}", optional_form(deletion_id));
            co_return fail(kDeletionCancelled);
        }
        log_debug(kTarget, "[QUILLORA_BACKEND] FTP remove_file result: {}", outcome_form(*outcome));
        co_return final_answer(ctx.state, deletion_id, *outcome);
    }

    auto ssh = co_await ctx.state.get_ssh_session(session_id);
    if (!ssh) {
        std::string error = session_not_found(session_id);
        log_debug(kTarget, "[QUILLORA_BACKEND] Error: {}", error);
        co_return fail(error);
    }
    auto sftp = co_await primary_sftp(*ssh);
    if (!sftp) co_return fail(sftp.error());
    auto outcome = co_await unless_deletion_cancelled(remove_remote_file(**sftp, path), ctx.state, deletion_id);
    if (!outcome) {
        log_debug(kTarget, "[QUILLORA_BACKEND] SFTP remove_file cancelled by user: {}", optional_form(deletion_id));
        co_return fail(kDeletionCancelled);
    }
    log_debug(kTarget, "[QUILLORA_BACKEND] SFTP remove_file result: {}", outcome_form(*outcome));
    co_return final_answer(ctx.state, deletion_id, *outcome);
}

const bool registered = [] {
    register_command("sftp_remove_remote_dir", remove_dir_body);
    register_command("sftp_remove_remote_file", remove_file_body);
    return true;
}();

}  // namespace
}  // namespace quillora
