#include "ftp/transfer.hpp"

#include "ftp/blocking.hpp"
#include "ftp/ops.hpp"
#include "ftp/transfer_dispatch.hpp"

namespace quillora {

namespace {

// The blocking work of one transfer: copies of what it needs, so the session may close meanwhile.
template <class Dispatch>
auto transfer_work(AppState& state, const FtpSession& session, FtpTransferJob job, Dispatch dispatch) {
    FtpDispatchTarget target{session.connect_params(), session.pool, session.connection};
    return [&state, target = std::move(target), job = std::move(job),
            dispatch = std::move(dispatch)]() -> FtpResult<FtpDispatchOutcome> { return dispatch(target, state, job); };
}

// Whatever went wrong on the session connection, it may be out of step now: it is renewed
// before the answer.
awaitable<Status> settle(const FtpResult<FtpDispatchOutcome>& outcome, const FtpSession& session) {
    if (!outcome) co_return fail(outcome.error().text);
    if (outcome->result) co_return Status{};
    if (outcome->used_session_connection) (void)co_await ftp_reconnect(session);
    co_return fail(outcome->result.error().text);
}

}  // namespace

awaitable<Status> ftp_download_command(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job,
                                       DownloadRun run) {
    auto dispatch = [run = std::move(run)](const FtpDispatchTarget& target, const AppState& state,
                                           const FtpTransferJob& job) {
        return ftp_download_dispatch(target, state, job, run);
    };
    auto work = transfer_work(state, *session, std::move(job), std::move(dispatch));
    auto outcome = co_await run_ftp_blocking(std::move(work), "Worker thread error: {}");
    Status done = co_await settle(outcome, *session);
    co_return done;
}

awaitable<Status> ftp_upload_command(AppState& state, std::shared_ptr<FtpSession> session, FtpTransferJob job,
                                     UploadRun run) {
    auto dispatch = [run = std::move(run)](const FtpDispatchTarget& target, const AppState& state,
                                           const FtpTransferJob& job) {
        return ftp_upload_dispatch(target, state, job, run);
    };
    auto work = transfer_work(state, *session, std::move(job), std::move(dispatch));
    auto outcome = co_await run_ftp_blocking(std::move(work), "Worker thread error: {}");
    Status done = co_await settle(outcome, *session);
    co_return done;
}

}  // namespace quillora
