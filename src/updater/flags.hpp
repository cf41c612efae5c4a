// Process-wide update download flags.
#pragma once
#include <atomic>

namespace quillora {

std::atomic<bool>& update_download_in_progress();
std::atomic<bool>& update_download_cancelled();

}  // namespace quillora
