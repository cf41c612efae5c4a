/*
 * Keeps one changeable instance of each set of limits, built on first use and shared by callers.
 */
#include "sftp/ops/timings.hpp"

namespace quillora {

SftpOpTimings& sftp_op_timings() {
    static SftpOpTimings timings;
    return timings;
}

sftp_transfer::SftpTransferTimings& sftp_transfer::sftp_transfer_timings() {
    static SftpTransferTimings timings;
    return timings;
}

}  // namespace quillora
