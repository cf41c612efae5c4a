// How much of a file the read commands hold in memory, local or remote, on either protocol.
#pragma once
#include <cstddef>

namespace quillora {

// The in-memory limits of the two read commands, judged on the bytes that actually arrive.
inline constexpr std::size_t kBinaryReadLimit = 26'214'400;
inline constexpr std::size_t kTextReadLimit = 10'485'760;
inline constexpr const char* kBinaryLimitText = "File exceeds 25 MB in-memory limit";
inline constexpr const char* kTextLimitText = "File exceeds 10 MB text editor limit";

}  // namespace quillora
