/*
 * Function-local statics give each flag one process-wide atomic, created as false on first use and
 * shared by reference.
 */
#include "updater/flags.hpp"

namespace quillora {

std::atomic<bool>& update_download_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& update_download_cancelled() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace quillora
