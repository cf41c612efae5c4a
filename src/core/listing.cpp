#include "core/listing.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <concepts>
#include <thread>

#include "core/crawl_paths.hpp"
#include "core/text.hpp"

namespace quillora {

namespace {

// Listings are large and hot, so they are written straight from the struct descriptions into
// one buffer instead of through a json::value tree. The bytes equal json::serialize's for
// valid UTF-8.

void append_value(std::string& out, const std::string& text) { append_json_string(out, text); }

void append_value(std::string& out, bool flag) { out += flag ? "true" : "false"; }

template <std::unsigned_integral N>
    requires(!std::same_as<N, bool>)
void append_value(std::string& out, N number) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
    if (value)
        append_value(out, *value);
    else
        out += "null";
}

template <class T, class Members = boost::describe::describe_members<T, boost::describe::mod_public>>
void append_record(std::string& out, const T& record) {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        // Keys are plain identifiers: nothing in them needs escaping.
        out += first ? "\"" : ",\"";
        first = false;
        out += member.name;
        out += "\":";
        append_value(out, record.*member.pointer);
    });
    out += '}';
}

// Runs fn(part, begin, end) over [0, count) in up to four parts at once when the work is large; the
// caller's thread takes the first part.
template <class Fn>
void in_parts(std::size_t count, Fn fn) {
    constexpr std::size_t kSmallest = 16'384, kMostParts = 4;
    const std::size_t parts = std::clamp<std::size_t>(count / kSmallest, 1, kMostParts);
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part)
        helpers.emplace_back([&fn, part, parts, count] { fn(part, count * part / parts, count * (part + 1) / parts); });
    fn(std::size_t{0}, std::size_t{0}, count / parts);
    for (auto& helper : helpers) helper.join();
}

template <class Entry>
void append_entry_range(std::string& out, const std::vector<Entry>& entries, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (i) out += ',';
        append_record(out, entries[i]);
    }
}

template <class Entry>
void append_entries(std::string& out, const std::vector<Entry>& entries) {
    out += '[';
    // Large listings are written in parts at once and joined.
    std::vector<std::string> tails(3);
    in_parts(entries.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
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

// Lower-cases every name once, then sorts small trivially movable keys.
template <class Entry>
void sort_entries(std::vector<Entry>& entries) {
    std::vector<std::string> lower(entries.size());
    in_parts(entries.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) lower[i] = unicode_lower(entries[i].name);
    });
    struct Key {
        std::string_view lower;
        std::size_t index;
        bool is_dir;
    };
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back({lower[i], i, entries[i].is_dir});
    // string_view compares through char_traits<char>, i.e. as unsigned bytes.
    std::ranges::stable_sort(keys, [](const Key& a, const Key& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.lower < b.lower;
    });
    // Apply the order in place, cycle by cycle: a second listing-sized buffer costs more than the
    // moves. `from[i]` is the entry that belongs at i; a placed slot gets from[i] == i.
    std::vector<std::size_t> from(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].index;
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
