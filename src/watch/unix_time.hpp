// The time stamps of the watch records: whole seconds since 1970.
#pragma once
#include <chrono>
#include <cstdint>

namespace quillora {

// 0 while the clock stands before 1970.
inline std::uint64_t current_unix_time() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace quillora
