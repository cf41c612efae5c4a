// The time limits of the remote file commands. Production values are the defaults; tests shorten
// them to reach the time-out paths.
#pragma once
#include <chrono>

namespace quillora {

struct SftpOpTimings {
    std::chrono::milliseconds listing_limit{15'000};  // one whole folder read of the remote pane
    std::chrono::milliseconds path_request{5'000};    // each REALPATH, READLINK and STAT of a path lookup
};

SftpOpTimings& sftp_op_timings();

namespace sftp_transfer {
// How long a transfer, or a one-off read or write of a whole file, waits on its server. A metadata
// request, an OPEN or a CLOSE that has no answer after this long will not get one; reads or writes
// outstanding while the server sent nothing for this long end the same way. Tests shorten it.
struct SftpTransferTimings {
    std::chrono::milliseconds answer_limit{60'000};
};
SftpTransferTimings& sftp_transfer_timings();
inline std::chrono::milliseconds answer_limit() { return sftp_transfer_timings().answer_limit; }
}  // namespace sftp_transfer

}  // namespace quillora
