#include "core/listing_order.hpp"

#include <algorithm>
#include <string>

#include "core/in_parts.hpp"
#include "core/text.hpp"

namespace quillora {

namespace {

// Most names are already their own lower-case form; those are compared in place.
bool is_lower_ascii(std::string_view name) {
    return std::ranges::none_of(name,
                                [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

PageVector<std::uint32_t> listing_order(std::span<const ListingKey> keys) {
    struct Key {
        std::string_view lower;
        std::uint32_t index;
        bool is_dir;
    };
    PageVector<Key> sorted(keys.size());
    // Each name is lower-cased once, into one buffer per part; a key points there once the buffer
    // stops growing.
    PageString lowered[kMostListingParts];
    in_parts(keys.size(), 16'384, [&](std::size_t part, std::size_t begin, std::size_t end) {
        PageString& buffer = lowered[part];
        PageVector<std::size_t> starts;
        for (std::size_t i = begin; i < end; ++i) {
            sorted[i] = {keys[i].name, static_cast<std::uint32_t>(i), keys[i].is_dir};
            if (is_lower_ascii(keys[i].name)) continue;
            starts.push_back(buffer.size());
            buffer += unicode_lower(keys[i].name);
        }
        starts.push_back(buffer.size());
        std::size_t next = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (is_lower_ascii(keys[i].name)) continue;
            sorted[i].lower = std::string_view(buffer).substr(starts[next], starts[next + 1] - starts[next]);
            ++next;
        }
    });
    // Equal keys keep their order through the index; string_view compares as unsigned bytes.
    const auto before = [](const Key& a, const Key& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        if (int c = a.lower.compare(b.lower); c != 0) return c < 0;
        return a.index < b.index;
    };
    // Many servers send their listing sorted already.
    if (!std::ranges::is_sorted(sorted, before)) std::ranges::sort(sorted, before);
    PageVector<std::uint32_t> order(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) order[k] = sorted[k].index;
    return order;
}

}  // namespace quillora
