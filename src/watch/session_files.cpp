/*
 * Copies one file between the local disk and a session's server over SFTP, in either direction.
 * Both functions refuse an FTP session, look up the SSH session, get its SFTP side and then
 * transfer, returning the first failure.
 */
#include "watch/session_files.hpp"

#include "sftp/ops/files.hpp"
#include "ssh/sftp_sessions.hpp"

namespace quillora {

namespace {
// The FTP legs to and from a local file are not built yet.
constexpr const char* kFtpNotAvailable = "External editing over FTP is not available yet";
}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
awaitable<Status> upload_file_to_session(AppState& state, std::string session_id, std::filesystem::path local_path,
                                         std::string remote_path) {
    // Asked first, so an FTP session gets this message and not the one for a missing session.
    if (co_await state.get_ftp_session(session_id)) co_return fail(kFtpNotAvailable);
    auto ssh = co_await state.get_ssh_session(session_id);
    if (!ssh) co_return fail(kSessionGone);
    auto sftp = co_await primary_sftp(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await upload_local_file_to_remote(**sftp, std::move(local_path), std::move(remote_path));
}

awaitable<Status> download_file_from_session(AppState& state, std::string session_id, std::string remote_path,
                                             std::filesystem::path local_path) {
    if (co_await state.get_ftp_session(session_id)) co_return fail(kFtpNotAvailable);
    auto ssh = co_await state.get_ssh_session(session_id);
    if (!ssh) co_return fail(session_not_found(session_id));
    auto sftp = co_await primary_sftp(*ssh);
    if (!sftp) co_return fail(std::move(sftp.error()));
    co_return co_await download_remote_file_to_local(**sftp, std::move(remote_path), std::move(local_path));
}

}  // namespace quillora
