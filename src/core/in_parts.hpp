// Large listing work split over a few threads at once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace quillora {

inline constexpr std::size_t kMostListingParts = 4;

// Runs fn(part, begin, end) over [0, count) in up to kMostListingParts parts at once when there are
// at least two parts of `smallest` items; the caller's thread takes the first part.
template <class Fn>
void in_parts(std::size_t count, std::size_t smallest, Fn fn) {
    const std::size_t parts = std::clamp<std::size_t>(count / std::max<std::size_t>(smallest, 1), 1, kMostListingParts);
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part)
        helpers.emplace_back([&fn, part, parts, count] { fn(part, count * part / parts, count * (part + 1) / parts); });
    fn(std::size_t{0}, std::size_t{0}, count / parts);
    for (auto& helper : helpers) helper.join();
}

}  // namespace quillora
