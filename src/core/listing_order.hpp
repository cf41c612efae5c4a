// The listing order as a permutation, for listings that sort something other than a vector of
// entry records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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
// The same for `count` keys that key(i) gives (from a few threads at once), so that a large
// listing needs no array of them; the views stay valid throughout.
PageVector<std::uint32_t> listing_order(std::size_t count, const std::function<ListingKey(std::size_t)>& key);

// True when `a` goes before `b` in that order; equal keys keep their order, so neither goes first.
// Keys that arrive in order with no key before the one ahead of it need no sort.
bool listing_before(const ListingKey& a, const ListingKey& b);

}  // namespace quillora
