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

}  // namespace quillora
