// The listing order as a permutation, for listings that sort something other than a vector of
// entry records.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/page_allocator.hpp"

namespace quillora {

struct ListingKey {
    std::string_view name;
    bool is_dir = false;
};

// order[k] is the index of the key that goes k-th: folders first, then names after full Unicode
// lower-casing compared byte by byte, a prefix first; equal keys keep their order.
PageVector<std::uint32_t> listing_order(std::span<const ListingKey> keys);

}  // namespace quillora
