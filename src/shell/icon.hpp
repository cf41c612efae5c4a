// The window icon: 128 x 128 pixels, 8-bit RGBA, row by row.
#pragma once
#include <cstdint>
#include <span>

namespace quillora::shell {

inline constexpr int kIconSize = 128;

std::span<const std::uint8_t> window_icon_rgba();

}  // namespace quillora::shell
