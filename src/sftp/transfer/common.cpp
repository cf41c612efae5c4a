/*
 * Helpers for the transfers: the request functions each send one SFTP request, wait up to
 * answer_limit() and turn the reply into a result, while CancelPoll spaces out the checks for a
 * cancel.
 */
#include "sftp/transfer/common.hpp"

#include "sftp/ops/common.hpp"
#include "sftp/ops/replies.hpp"

namespace quillora::sftp_transfer {

bool CancelPoll::cancelled_at(std::uint64_t moved) {
    if (moved < next_) return false;
    // Sets the next check at the first multiple of unit_ above moved: with a unit of 100 and 250
    // moved, 250 - 50 + 100 = 300. A jump over several units costs one check. unit_ must not be
    // zero.
    next_ = moved - moved % unit_ + unit_;
    return cancelled_now();
}

awaitable<Result<sftp::Attributes>> remote_attributes(SftpSession& session, std::string path) {
    co_return sftp::expect_attrs(co_await sftp_stat(session, std::move(path), answer_limit()));
}

awaitable<Result<std::string>> open_remote(SftpSession& session, std::string path, std::uint32_t flags) {
    sftp::Encoder open = [path = std::move(path), flags](std::uint32_t id) {
        return sftp::encode_open(id, path, flags);
    };
    co_return sftp::expect_handle(co_await session.request(std::move(open), answer_limit()));
}

awaitable<Status> close_remote(SftpSession& session, std::string handle) {
    sftp::Encoder close = [handle = std::move(handle)](std::uint32_t id) { return sftp::encode_close(id, handle); };
    co_return sftp::expect_ok(co_await session.request(std::move(close), answer_limit()));
}

}  // namespace quillora::sftp_transfer
