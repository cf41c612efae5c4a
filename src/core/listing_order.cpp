#include "core/listing_order.hpp"

#include <algorithm>
#include <deque>
#include <string>

#include "core/in_parts.hpp"
#include "core/text.hpp"

namespace quillora {

namespace {

// Most names are already their own lower-case form; those are compared in place.
bool is_lower_ascii(std::string_view name) {
    return std::ranges::none_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::vector<std::uint32_t> listing_order(std::span<const ListingKey> keys) {
    struct Key {
        std::string_view lower;
        std::uint32_t index;
        bool is_dir;
    };
    std::vector<Key> sorted(keys.size());
    // Each name is lower-cased once; a deque keeps every lowered text where the keys point.
    std::deque<std::string> lowered[kMostListingParts];
    in_parts(keys.size(), 16'384, [&](std::size_t part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::string_view lower = keys[i].name;
            if (!is_lower_ascii(lower)) lower = lowered[part].emplace_back(unicode_lower(lower));
            sorted[i] = {lower, static_cast<std::uint32_t>(i), keys[i].is_dir};
        }
    });
    // string_view compares through char_traits<char>, i.e. as unsigned bytes.
    std::ranges::stable_sort(sorted, [](const Key& a, const Key& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.lower < b.lower;
    });
    std::vector<std::uint32_t> order(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) order[k] = sorted[k].index;
    return order;
}

}  // namespace quillora
