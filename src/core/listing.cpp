#include "core/listing.hpp"

#include <algorithm>

#include "core/crawl_paths.hpp"
#include "core/in_parts.hpp"
#include "core/listing_order.hpp"
#include "core/record_json.hpp"
#include "core/text.hpp"

namespace quillora {

namespace {

// Listings are large and hot, so they are written straight from the struct descriptions into
// one buffer instead of through a json::value tree.

template <class Entry>
void append_entry_range(std::string& out, const std::vector<Entry>& entries, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (i) out += ',';
        append_json_record(out, entries[i]);
    }
}

template <class Entry>
void append_entries(std::string& out, const std::vector<Entry>& entries) {
    out += '[';
    // Large listings are written in parts at once and joined.
    std::vector<std::string> tails(kMostListingParts - 1);
    in_parts(entries.size(), 16'384, [&](std::size_t part, std::size_t begin, std::size_t end) {
        if (part == 0) return append_entry_range(out, entries, begin, end);
        tails[part - 1].reserve((end - begin) * 256);
        append_entry_range(tails[part - 1], entries, begin, end);
    });
    for (const auto& part : tails) out += part;
    out += ']';
}

template <class Entry>
std::string write_listing(const std::string& folder, const std::vector<Entry>& entries) {
    // One growth at most: the keys and numbers of a record take about 250 bytes beside its name.
    std::size_t names = 0;
    for (const auto& entry : entries) names += entry.name.size();
    std::string out;
    out.reserve(folder.size() + 8 + entries.size() * 256 + names);
    out += '[';
    append_json_string(out, folder);
    out += ',';
    append_entries(out, entries);
    out += ']';
    return out;
}

template <class Entry>
void sort_entries(std::vector<Entry>& entries) {
    std::vector<ListingKey> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back({entry.name, entry.is_dir});
    const auto order = listing_order(keys);
    keys = {};
    // Apply the order in place, cycle by cycle: a second listing-sized buffer costs more than the
    // moves. `from[i]` is the entry that belongs at i; a placed slot gets from[i] == i.
    std::vector<std::size_t> from(order.begin(), order.end());
    for (std::size_t start = 0; start < from.size(); ++start) {
        if (from[start] == start) continue;
        Entry held = std::move(entries[start]);
        std::size_t slot = start;
        while (from[slot] != start) {
            std::size_t next = from[slot];
            entries[slot] = std::move(entries[next]);
            from[slot] = slot;
            slot = next;
        }
        entries[slot] = std::move(held);
        from[slot] = slot;
    }
}

}  // namespace

void sort_listing(std::vector<RemoteFileEntry>& entries) { sort_entries(entries); }
void sort_listing(std::vector<LocalFileEntry>& entries) { sort_entries(entries); }

void drop_unjoinable_entries(std::vector<RemoteFileEntry>& entries) {
    std::erase_if(entries, [](const RemoteFileEntry& entry) { return !is_joinable_name(entry.name); });
}

std::string write_remote_listing(const std::string& folder, const std::vector<RemoteFileEntry>& entries) {
    return write_listing(folder, entries);
}

std::string write_local_listing(const std::string& folder, const std::vector<LocalFileEntry>& entries) {
    return write_listing(folder, entries);
}

std::string write_local_entries(const std::vector<LocalFileEntry>& entries) {
    std::string out;
    out.reserve(2 + entries.size() * 160);
    append_entries(out, entries);
    return out;
}

}  // namespace quillora
