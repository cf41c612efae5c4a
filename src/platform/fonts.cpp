/*
 * Turns font family names into the sorted, marked list for the settings, and separately parses
 * Windows registry text into family names. For the list, list_system_fonts feeds the installed
 * families to build_font_list, which merges in the fixed ones and marks each name by its words.
 * For the registry, the output is split into lines, and each line loses its type column, then its
 * font kind, then the style of each family it names. The two paths share no changing state, and
 * the tables below are constant.
 */
#include "platform/fonts.hpp"

#include <array>
#include <set>

#include "core/text.hpp"

namespace quillora::platform {
namespace {

// Added whether installed or not, so the finished list has at least these six names.
constexpr std::array<std::string_view, 6> kFixedFamilies = {"Consolas",    "Cascadia Code", "Cascadia Mono",
                                                            "Courier New", "Segoe UI",      "Arial"};

// Looked up as substrings of a lower-cased name, so an entry with a capital letter would never
// match. A word also counts inside a longer one, as "mono" does in "Monospace".
constexpr std::array<std::string_view, 21> kMonospaceWords = {"mono",
                                                              "code",
                                                              "console",
                                                              "terminal",
                                                              "courier",
                                                              "fixed",
                                                              "typewriter",
                                                              "cascadia",
                                                              "jetbrains",
                                                              "fira",
                                                              "hack",
                                                              "inconsolata",
                                                              "menlo",
                                                              "monaco",
                                                              "iosevka",
                                                              "source code",
                                                              "dejavu sans mono",
                                                              "liberation mono",
                                                              "terminus",
                                                              "hasklig",
                                                              "victor"};

constexpr std::array<std::string_view, 4> kFontKinds = {"TrueType", "OpenType", "Type 1", "All capabilities"};

// Tried in this order: the combined styles before their parts.
constexpr std::array<std::string_view, 23> kStyleSuffixes = {" Bold Italic",
                                                             " Light Italic",
                                                             " Medium Italic",
                                                             " SemiBold Italic",
                                                             " ExtraBold Italic",
                                                             " Black Italic",
                                                             " ExtraLight Italic",
                                                             " Heavy Italic",
                                                             " Thin Italic",
                                                             " Regular",
                                                             " Bold",
                                                             " Italic",
                                                             " Light",
                                                             " Medium",
                                                             " SemiBold",
                                                             " ExtraBold",
                                                             " Black",
                                                             " ExtraLight",
                                                             " Heavy",
                                                             " Thin",
                                                             " Demi",
                                                             " Book",
                                                             " Oblique"};

// Keeps what stands before the registry type column. The marker needs four spaces or a tab ahead
// of REG_, so single spaces inside a font name do not end it; a line with no marker comes back
// whole.
std::string_view name_part(std::string_view line) {
    for (std::string_view marker : {std::string_view("    REG_"), std::string_view("\tREG_")})
        if (auto at = line.find(marker); at != std::string_view::npos) return line.substr(0, at);
    return line;
}

// Looks only at the last bracket and cuts it only when a known kind stands in it: "Foo (Bar)
// (TrueType)" becomes "Foo (Bar) ", while "Foo (Bar)" stays as it is. The space left at the end is
// for the caller to trim.
std::string_view cut_font_kind(std::string_view name) {
    auto open = name.rfind('(');
    if (open == std::string_view::npos) return name;
    std::string_view tail = name.substr(open);
    for (std::string_view kind : kFontKinds)
        if (tail.find(kind) != std::string_view::npos) return name.substr(0, open);
    return name;
}

// Removes at most one suffix, the first in table order that fits: "Arial Bold Italic" becomes
// "Arial", where trying " Italic" first would leave "Arial Bold". The match is case-sensitive. The
// space that begins each suffix keeps a trimmed name made of a style word alone, such as "Black",
// whole.
std::string_view cut_style(std::string_view piece) {
    for (std::string_view suffix : kStyleSuffixes) {
        if (!piece.ends_with(suffix)) continue;
        std::string_view rest = trim_unicode_space(piece.substr(0, piece.size() - suffix.size()));
        if (!rest.empty()) return rest;
    }
    return piece;
}

}  // namespace

bool is_monospace_font(std::string_view name) {
    const std::string lower = unicode_lower(name);
    for (std::string_view word : kMonospaceWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::vector<SystemFont> build_font_list(const std::vector<std::string>& families) {
    std::set<std::string> names;  // std::string compares byte by byte
    for (const auto& family : families)
        if (!family.empty()) names.insert(family);
    // A fixed family that is also installed is already in the set, so it is listed once.
    for (std::string_view fixed : kFixedFamilies) names.emplace(fixed);
    std::vector<SystemFont> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back({name, is_monospace_font(name)});
    return out;
}

// For "Cambria & Cambria Math (TrueType)    REG_SZ    cambria.ttc", the column and the kind are
// cut first, leaving "Cambria & Cambria Math", and the loop then yields "Cambria" and "Cambria
// Math". Blank lines and the key headings yield nothing.
std::vector<std::string> registry_line_families(std::string_view line) {
    line = trim_unicode_space(line);
    if (line.empty() || line.starts_with("HKEY_")) return {};
    std::string_view name = trim_unicode_space(cut_font_kind(name_part(line)));
    std::vector<std::string> families;
    while (true) {
        // The separator includes its spaces, so a name such as "R&D Sans" is not split.
        auto at = name.find(" & ");
        std::string_view piece = trim_unicode_space(name.substr(0, at));
        if (!piece.empty()) {
            std::string_view family = cut_style(piece);
            if (!family.empty()) families.emplace_back(family);
        }
        // The last piece has been handled by now. Without this break, npos + 3 would wrap round to
        // 2 and the loop would go on cutting the same text.
        if (at == std::string_view::npos) break;
        name.remove_prefix(at + 3);
    }
    return families;
}

std::vector<std::string> registry_output_families(std::string_view output) {
    if (!is_valid_utf8(output)) return {};
    // Duplicates stay in: "Arial" and "Arial Bold" both add "Arial". build_font_list is what makes
    // names unique.
    std::vector<std::string> families;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (auto& f : registry_line_families(line)) families.push_back(std::move(f));
        // A last line without a newline has already been read here. Going on would add 1 to npos,
        // which wraps to 0, so nothing would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return families;
}

std::vector<SystemFont> list_system_fonts() { return build_font_list(installed_font_families()); }

}  // namespace quillora::platform
