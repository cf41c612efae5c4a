/*
 * Turns the output of two Windows programs into a list of unique names. wsl_distributions_from
 * asks the registry source first and runs the listing source only when that gave no name. Both
 * parsers make UTF-8 text of the bytes, walk its trimmed lines and copy the names out, since the
 * line views die with the local text.
 */
#include "platform/wsl.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace quillora::platform {
namespace {

void add_unique(std::vector<std::string>& names, std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// The text after the last newline counts as a line too: "a\n" calls fn with "a" and then with "",
// so callers have to cope with empty lines.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
    while (true) {
        std::size_t end = text.find('\n');
        fn(trim_unicode_space(text.substr(0, end)));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// The piece after the last run of white space of a trimmed text.
std::string_view last_piece(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::string_view rest = text.substr(i);
        std::string_view kept = trim_unicode_space(rest);
        // Trimming moved the front, so white space starts at i and the next piece begins where the
        // kept text does. In "DistributionName    REG_SZ    Ubuntu" start goes from 0 to 20 to 30,
        // which leaves "Ubuntu".
        if (!kept.empty() && kept.data() != rest.data()) {
            i = static_cast<std::size_t>(kept.data() - text.data());
            start = i;
            continue;
        }
        // Steps over UTF-8 continuation bytes, so that the next trim starts on a whole character.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(start);
}

std::string utf16le_to_utf8(std::string_view bytes) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                                   (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i then skips the low half.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> registry_distribution_names(std::string_view output) {
    std::vector<std::string> names;
    const std::string text = sanitize_utf8(output);
    for_each_line(text, [&](std::string_view line) {
        if (line.size() < 16 || !line.starts_with("DistributionName")) return;
        add_unique(names, last_piece(line));
    });
    return names;
}

std::string decode_wsl_listing(std::string_view output) {
    // A first character below U+0100 has a zero high byte in UTF-16 little-endian: "U" arrives as
    // 55 00.
    if (output.size() >= 2 && output[1] == '\0') return utf16le_to_utf8(output);
    return sanitize_utf8(output);
}

std::vector<std::string> wsl_listing_names(std::string_view output) {
    std::vector<std::string> names;
    const std::string text = decode_wsl_listing(output);
    for_each_line(text, [&](std::string_view line) {
        if (!line.empty()) add_unique(names, line);
    });
    return names;
}

std::vector<std::string> wsl_distributions_from(const ProgramOutput& registry_query, const ProgramOutput& wsl_listing) {
    std::vector<std::string> names;
    // A program that could not start and one that printed no names are treated alike: both lead on
    // to the listing.
    if (auto output = registry_query()) names = registry_distribution_names(*output);
    if (!names.empty()) return names;
    if (auto output = wsl_listing()) return wsl_listing_names(*output);
    return names;
}

}  // namespace quillora::platform
