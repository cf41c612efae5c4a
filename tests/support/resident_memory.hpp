// Bounds on this process's resident memory, for tests that show a large file or listing is
// streamed rather than held. Under AddressSanitizer the process also keeps freed blocks in
// quarantine (scripts/test-sanitize.sh sets it to kQuarantine), its shadow memory and the redzones
// around each block: a bound allows for those there, and is the bound itself everywhere else.
#pragma once
#include <cstddef>

namespace quillora::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kQuarantine = std::size_t{64} << 20;
inline constexpr std::size_t resident_bound(std::size_t bytes) { return bytes + bytes / 2 + kQuarantine; }
#else
inline constexpr std::size_t resident_bound(std::size_t bytes) { return bytes; }
#endif

}  // namespace quillora::testing
