// The deadlines of deletion on both protocols and on the local disk; tests shorten them.
#pragma once
#include <chrono>

namespace quillora {

struct DeletionTimings {
    std::chrono::milliseconds first_rmdir{5'000};    // the silent first try on every folder
    std::chrono::milliseconds listing{10'000};       // one whole folder read of the walk
    std::chrono::milliseconds entry_remove{10'000};  // each REMOVE of the walk
    std::chrono::milliseconds last_rmdir{10'000};    // the RMDIR that ends a folder
    std::chrono::milliseconds file_remove{15'000};   // the file command's REMOVE
    std::chrono::milliseconds fast_rm{20'000};       // the remote "rm -rf"
    std::chrono::milliseconds fast_rm_check{5'000};  // the STAT after it
    std::chrono::milliseconds link_check{5'000};     // the LSTAT of the folder path itself
    std::chrono::milliseconds cancel_poll{50};
    std::chrono::milliseconds ftp_dir{60'000};
    std::chrono::milliseconds ftp_file{15'000};
    std::chrono::milliseconds local_remove{15'000};  // the wait for a local removal (it carries on)
};
DeletionTimings& deletion_timings();

}  // namespace quillora
