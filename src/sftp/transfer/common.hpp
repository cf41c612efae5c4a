// What the SFTP download and upload engines share: their log target, the cancellation poll and the
// remote attribute requests. Their request deadline is sftp/ops/timings.hpp's answer_limit.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/runtime.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/protocol/codec.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora::sftp_transfer {

inline constexpr const char* kTarget = "app_lib::sftp";

// The cancellation state is asked once per `unit` bytes moved (the transfer buffer of the
// routine), however large the requests on the wire are.
class CancelPoll {
public:
    CancelPoll(const AppState& state, const std::string& transfer_id, std::uint64_t unit)
        : state_(state), id_(transfer_id), unit_(unit) {}
    // True when the transfer is cancelled; asks only when `moved` passed the next unit.
    bool cancelled_at(std::uint64_t moved);
    bool cancelled_now() const { return state_.is_transfer_cancelled(id_); }

private:
    const AppState& state_;
    const std::string& id_;
    std::uint64_t unit_;
    std::uint64_t next_ = 0;
};

// STAT of a path: its attributes, or the failure's text.
awaitable<Result<sftp::Attributes>> remote_attributes(SftpSession& session, std::string path);

awaitable<Result<std::string>> open_remote(SftpSession& session, std::string path, std::uint32_t flags);
// CLOSE, awaiting the server's answer.
awaitable<Status> close_remote(SftpSession& session, std::string handle);

}  // namespace quillora::sftp_transfer
