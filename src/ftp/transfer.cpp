#include "ftp/transfer.hpp"

#include "ftp/blocking.hpp"
#include "ftp/ops.hpp"
#include "ftp/transfer_dispatch.hpp"

namespace quillora {

namespace {

// Whatever went wrong on the session connection, it may be out of step now: it is renewed
// before the answer.
awaitable<Status> settle(const FtpResult<FtpDispatchOutcome>& outcome, const FtpSession& session) {
    if (!outcome) co_return fail(outcome.error().text);
    if (outcome->result) co_return Status{};
    if (outcome->used_session_connection) (void)co_await ftp_reconnect(session);
    co_return fail(outcome->result.error().text);
}

// One transfer either way on the blocking pool. The work holds copies of what it needs, so the
// session may close meanwhile.
template <class Run>
awaitable<Status> run_transfer(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job, Run run,
                               FtpDispatchOutcome (*dispatch)(const FtpDispatchTarget&, const AppState&,
                                                              const FtpTransferJob&, const Run&)) {
    FtpDispatchTarget target{session->connect_params(), session->pool, session->connection};
    auto work = [&state, target = std::move(target), job = std::move(job), run = std::move(run),
                 dispatch]() -> FtpResult<FtpDispatchOutcome> { return dispatch(target, state, job, run); };
    auto outcome = co_await run_ftp_blocking(std::move(work), "Worker thread error: {}");
    Status done = co_await settle(outcome, *session);
    co_return done;
}

}  // namespace

awaitable<Status> ftp_download_command(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job,
                                       DownloadRun run) {
    co_return co_await run_transfer(state, std::move(session), std::move(job), std::move(run), &ftp_download_dispatch);
}

awaitable<Status> ftp_upload_command(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job,
                                     UploadRun run) {
    co_return co_await run_transfer(state, std::move(session), std::move(job), std::move(run), &ftp_upload_dispatch);
}

}  // namespace quillora
