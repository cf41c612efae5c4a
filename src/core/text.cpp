#include "core/text.hpp"

#include <fmt/format.h>

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstring>
#include <vector>

#include "core/on_demand.hpp"

namespace quillora {
namespace {

// ICU, loaded by the first lower-casing of a text that is not ASCII: most starts never ask, and
// linked it would be mapped and relocated by every one.
struct IcuLibrary {
    OnDemandLibrary library{"libicuuc.so." U_ICU_VERSION_SHORT};
    QUILLORA_ON_DEMAND(from_utf8, u_strFromUTF8WithSub);
    QUILLORA_ON_DEMAND(to_utf8, u_strToUTF8WithSub);
    QUILLORA_ON_DEMAND(to_lower, u_strToLower);
};

const IcuLibrary& icu_library() {
    static const IcuLibrary loaded;
    return loaded;
}

// The root locale's full lower-casing; ill-formed UTF-8 becomes U+FFFD. Empty when ICU failed.
std::optional<std::string> icu_lower(std::string_view utf8) {
    const IcuLibrary& icu = icu_library();
    if (!icu.library.ok()) return std::nullopt;
    constexpr UChar32 kReplacement = 0xFFFD;
    const auto size = static_cast<int32_t>(utf8.size());
    // A UTF-8 byte gives at most one UTF-16 unit.
    std::vector<UChar> text(utf8.size());
    int32_t text_size = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.from_utf8(text.data(), size, &text_size, utf8.data(), size, kReplacement, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Lower-casing may lengthen the text (U+0130 becomes two units): measured first when it does.
    std::vector<UChar> lower(text.size());
    status = U_ZERO_ERROR;
    int32_t lower_size =
        icu.to_lower(lower.data(), static_cast<int32_t>(lower.size()), text.data(), text_size, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<size_t>(lower_size));
        status = U_ZERO_ERROR;
        lower_size = icu.to_lower(lower.data(), lower_size, text.data(), text_size, "", &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // A UTF-16 unit gives at most three UTF-8 bytes.
    std::string out(3 * static_cast<size_t>(lower_size), '\0');
    int32_t out_size = 0;
    status = U_ZERO_ERROR;
    icu.to_utf8(out.data(), static_cast<int32_t>(out.size()), &out_size, lower.data(), lower_size, kReplacement,
                nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(out_size));
    return out;
}

}  // namespace

bool is_unicode_space(std::uint32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string unicode_lower(std::string_view utf8) {
    bool ascii = true;
    for (unsigned char c : utf8)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii_lower(utf8);
    if (auto lower = icu_lower(utf8)) return std::move(*lower);
    return ascii_lower(utf8);  // without ICU only the ASCII letters change
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // Forwards over the white space in front.
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !is_unicode_space(static_cast<std::uint32_t>(c))) break;
        begin = i;
    }
    // An ASCII byte is a character of its own however the bytes before it read, so ASCII blanks
    // come off the end as they stand, and an ASCII byte that is no blank ends the text.
    int32_t end = length;
    while (end > begin && s[end - 1] < 0x80 && is_unicode_space(s[end - 1])) --end;
    if (end > begin && s[end - 1] >= 0x80) {
        // Past other bytes one pass forwards finds the last character that is not white space
        // (or is ill-formed).
        const int32_t limit = end;
        end = begin;
        for (int32_t i = begin; i < limit;) {
            UChar32 c;
            U8_NEXT(s, i, limit, c);
            if (c < 0 || !is_unicode_space(static_cast<std::uint32_t>(c))) end = i;
        }
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    out += '"';
    size_t run = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < size) {
        // Eight plain bytes at a time: none below 0x20, none from 0x80, no '"' and no '\\'.
        if (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, bytes + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            // A byte below n shows as a high bit of (x - n) & ~x (exact for n up to 0x80).
            auto below = [](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & highs; };
            const std::uint64_t special =
                below(w, 0x20) | below(w ^ (ones * '"'), 1) | below(w ^ (ones * '\\'), 1) | (w & highs);
            if (special == 0) {
                i += 8;
                continue;
            }
        }
        const uint8_t b = bytes[i];
        if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        if (b >= 0x80) {
            // A UTF-8 sequence is at most four bytes, so a short window decodes it exactly.
            const int32_t window = static_cast<int32_t>(std::min<size_t>(size - i, 4));
            int32_t used = 0;
            UChar32 c;
            U8_NEXT(bytes + i, used, window, c);
            if (c < 0)
                out += "\xEF\xBF\xBD";
            else
                out.append(text.data() + i, static_cast<size_t>(used));
            i += static_cast<size_t>(used);
        } else {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
            }
            ++i;
        }
        run = i;
    }
    out.append(text.data() + run, size - run);
    out += '"';
}

std::string json_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));  // C1 controls
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string printable_text(std::string_view text) {
    const std::string valid = sanitize_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7f) {
            out += "\uFFFD";
        } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
            out += "\uFFFD";  // C1 controls
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

std::string debug_optional(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace quillora
