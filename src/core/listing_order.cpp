#include "core/listing_order.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include "core/in_parts.hpp"
#include "core/text.hpp"

namespace quillora {

namespace {

bool is_ascii(std::string_view name) {
    return std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

constexpr std::array<unsigned char, 256> kFolded = [] {
    std::array<unsigned char, 256> folded{};
    for (int c = 0; c < 256; ++c) folded[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return folded;
}();

constexpr std::size_t kSmallestSortPart = 16'384;

// 16 bytes a key, since a listing of millions sorts them: the name's lower-case form (an ASCII
// name is lower-cased as it is compared, a text lower-cased already stays as it is under that),
// its size with the folder bit on top, and its index.
struct Key {
    const char* lower;
    std::uint32_t size_and_file;  // a file's key has the top bit: folders sort first
    std::uint32_t index;

    static constexpr std::uint32_t kFile = 0x80000000u;
    std::uint32_t size() const { return size_and_file & ~kFile; }
};

// Names after lower-casing, compared as unsigned bytes, a prefix first.
int compare_lower(std::string_view a, std::string_view b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    for (std::size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i) {
        if (x[i] == y[i]) continue;
        const unsigned char fx = kFolded[x[i]], fy = kFolded[y[i]];
        if (fx != fy) return fx < fy ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_lower(const Key& a, const Key& b) {
    return compare_lower(std::string_view(a.lower, a.size()), std::string_view(b.lower, b.size()));
}

// Merges the sorted runs [begin, middle) and [middle, end) in place. The left run waits in a
// buffer straight from the system (a worker thread's allocator would keep it), and the merged keys
// are written from the front, never past the right run's next unread key.
template <class Before>
void merge_runs(Key* begin, Key* middle, Key* end, const Before& before) {
    const PageVector<Key> left(begin, middle);
    const Key* next = left.data();
    const Key* const last = next + left.size();
    Key* right = middle;
    Key* out = begin;
    while (next != last) *out++ = right != end && before(*right, *next) ? *right++ : *next++;
}

// Sorts a few parts at once, then merges neighbouring parts, a round's merges at once: a large
// listing's sort is what it waits for once its last names are in. No two keys are equal (the
// index decides), so the order is the one a single sort gives.
template <class Before>
void sort_in_parts(PageVector<Key>& keys, const Before& before) {
    std::array<std::size_t, kMostListingParts + 1> bounds{};  // part p is [bounds[p], bounds[p + 1])
    std::atomic<std::size_t> parts{0};
    in_parts(keys.size(), kSmallestSortPart, [&](std::size_t part, std::size_t begin, std::size_t end) {
        std::sort(keys.data() + begin, keys.data() + end, before);
        bounds[part + 1] = end;
        parts.fetch_add(1);
    });
    for (std::size_t width = 1, count = parts.load(); width < count; width *= 2) {
        const std::size_t merges = (count - width + 2 * width - 1) / (2 * width);
        in_parts(merges, 1, [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t m = first; m < last; ++m) {
                const std::size_t left = 2 * width * m;
                merge_runs(keys.data() + bounds[left], keys.data() + bounds[left + width],
                           keys.data() + bounds[std::min(left + 2 * width, count)], before);
            }
        });
    }
}

}  // namespace

PageVector<std::uint32_t> listing_order(std::size_t count, const std::function<ListingKey(std::size_t)>& key) {
    PageVector<Key> sorted(count);
    // Only a name that is not ASCII is lower-cased ahead, into one buffer per part; its key points
    // there once the buffer stops growing.
    PageString lowered[kMostListingParts];
    in_parts(count, 16'384, [&](std::size_t part, std::size_t begin, std::size_t end) {
        PageString& buffer = lowered[part];
        PageVector<std::size_t> starts;
        for (std::size_t i = begin; i < end; ++i) {
            const ListingKey k = key(i);
            const std::uint32_t file = k.is_dir ? 0 : Key::kFile;
            if (is_ascii(k.name)) {
                sorted[i] = {k.name.data(), static_cast<std::uint32_t>(k.name.size()) | file,
                             static_cast<std::uint32_t>(i)};
                continue;
            }
            starts.push_back(buffer.size());
            buffer += unicode_lower(k.name);
            sorted[i] = {nullptr, static_cast<std::uint32_t>(buffer.size() - starts.back()) | file,
                         static_cast<std::uint32_t>(i)};
        }
        std::size_t next = 0;
        for (std::size_t i = begin; i < end; ++i)
            if (!sorted[i].lower) sorted[i].lower = buffer.data() + starts[next++];
    });
    // Equal keys keep their order through the index.
    const auto before = [](const Key& a, const Key& b) {
        if ((a.size_and_file ^ b.size_and_file) & Key::kFile) return (a.size_and_file & Key::kFile) == 0;
        if (int c = compare_lower(a, b); c != 0) return c < 0;
        return a.index < b.index;
    };
    // Many servers send their listing sorted already.
    if (!std::ranges::is_sorted(sorted, before)) sort_in_parts(sorted, before);
    PageVector<std::uint32_t> order(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) order[k] = sorted[k].index;
    return order;
}

bool listing_before(const ListingKey& a, const ListingKey& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    if (is_ascii(a.name) && is_ascii(b.name)) return compare_lower(a.name, b.name) < 0;
    const auto lower = [](std::string_view name) { return is_ascii(name) ? std::string(name) : unicode_lower(name); };
    return compare_lower(lower(a.name), lower(b.name)) < 0;
}

PageVector<std::uint32_t> listing_order(std::span<const ListingKey> keys) {
    return listing_order(keys.size(), [keys](std::size_t i) { return keys[i]; });
}

}  // namespace quillora
