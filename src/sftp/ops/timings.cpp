#include "sftp/ops/timings.hpp"

namespace quillora {

SftpOpTimings& sftp_op_timings() {
    static SftpOpTimings timings;
    return timings;
}

}  // namespace quillora
