#include "ftp/transfer_dispatch.hpp"

#include <fmt/format.h>

namespace quillora {

namespace {

// Runs the routine on a counted connection and gives it back, or drops it after a failure: its
// control connection may still hold the reply of an abandoned data stream.
FtpStatus run_counted(FtpConnectionPool& pool, PooledFtpConnection entry, const FtpTransferRoutine& routine) {
    FtpStatus result = routine(entry.connection);
    if (result)
        ftp_pool_return(pool, std::move(entry));
    else
        ftp_pool_discard(pool);  // the connection closes with `entry`, without QUIT
    return result;
}

}  // namespace

FtpDispatchOutcome ftp_transfer_dispatch(const FtpDispatchTarget& target, const AppState& state,
                                         const std::string& transfer_id, const FtpTransferRoutine& routine) {
    FtpConnectionPool& pool = *target.pool;
    if (auto idle = pool.take_idle()) {
        FtpStatus result = run_counted(pool, std::move(*idle), routine);
        if (result || !is_lost_connection(result.error())) return {std::move(result), false};
    }
    if (auto fresh = ftp_open_connection(target.params, target.open_options)) {
        pool.register_fresh();
        return {run_counted(pool, PooledFtpConnection{std::move(fresh->connection)}, routine), false};
    }
    if (auto returned = ftp_pool_acquire(pool, FTP_POOL_WAIT, state, transfer_id))
        return {run_counted(pool, std::move(*returned), routine), false};

    FtpConnectionSlot& slot = *target.connection;
    auto guard = lock_mutex_blocking(slot.mutex);
    if (!slot.connection.client) return {ftp_fail(closed_error()), true};
    FtpStatus result = routine(slot.connection);
    // The session connection stays in image type between operations.
    if (slot.connection->transfer_type() == FtpTransferType::Ascii) (void)slot.connection->set_type_image();
    return {std::move(result), true};
}

FtpDispatchOutcome ftp_download_dispatch(const FtpDispatchTarget& target, const AppState& state,
                                         const FtpTransferJob& job, const DownloadRun& run) {
    auto routine = [&](FtpConnection& connection) { return ftp_download_stream(connection, job, run); };
    return ftp_transfer_dispatch(target, state, job.transfer_id, routine);
}

FtpDispatchOutcome ftp_upload_dispatch(const FtpDispatchTarget& target, const AppState& state,
                                       const FtpTransferJob& job, const UploadRun& run) {
    FtpUploadSibling sibling{replace_siblings(job.remote_path)};
    auto routine = [&](FtpConnection& connection) { return ftp_upload_stream(connection, state, job, sibling, run); };
    FtpDispatchOutcome outcome = ftp_transfer_dispatch(target, state, job.transfer_id, routine);
    // The connection that wrote a sibling was lost before it could remove it: a login of its own does.
    if (!outcome.result && sibling.stored && is_lost_connection(outcome.result.error())) {
        if (auto fresh = ftp_open_connection(target.params, target.open_options)) {
            (void)fresh->connection->command(fmt::format("DELE {}", sibling.names.part), {250});
            fresh->connection->quit();
        }
    }
    return outcome;
}

}  // namespace quillora
