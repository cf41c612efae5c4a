// The text helpers of core: JSON string literals, the debug form of log values, UTF-8 checks, and
// Unicode white space and lower-casing, which must answer as ICU does.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quillora {
namespace {

TEST(JsonQuoted, EscapesAsJsonDoesAndRepairsBrokenUtf8) {
    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain-ascii-longer-than-a-word", R"("plain-ascii-longer-than-a-word")"},
        {"12345678\"", R"("12345678\"")"},  // a quote just past the first eight bytes
        {"1234567\\", R"("1234567\\")"},
        {std::string("a\0b\x1f\x7f", 5), "\"a\\u0000b\\u001f\x7f\""},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"bad \xC3 byte and \xFF\xFE end", "\"bad \xEF\xBF\xBD byte and \xEF\xBF\xBD\xEF\xBF\xBD end\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quoted(c.text), c.quoted) << c.quoted;

    // Valid UTF-8 comes out byte for byte as Boost.JSON writes it, at every offset.
    std::mt19937 gen(5);
    // The length 12 takes in the literal's terminating NUL after its 11 characters, so NUL is
    // drawn as well. The two-byte é then sits at offset 12 and the three-byte € at 14, where the
    // loop below cuts.
    const std::string alphabet = std::string("abc \"\\/\n\t\x01\x1f", 12) + "\xC3\xA9" + "\xE2\x82\xAC";
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int n = gen() % 40; n > 0; --n) {
            // Draws 0 to 11 pick a single byte, 12 the whole é and 13 the whole €. No sequence is
            // cut, so the text is valid UTF-8 and both writers must agree byte for byte.
            const std::size_t at = gen() % 14;
            text += at < 12 ? alphabet.substr(at, 1) : at == 12 ? alphabet.substr(12, 2) : alphabet.substr(14, 3);
        }
        EXPECT_EQ(json_quoted(text), json::serialize(json::string(text))) << text;
    }
}

// Control characters without a short escape are written in hex without leading zeros, the C1
// control U+0085 among them.
TEST(DebugQuoted, UsesTheEscapesOfLogLines) {
    EXPECT_EQ(debug_quoted("say \"hi\"\\\n"), R"("say \"hi\"\\\n")");
    EXPECT_EQ(debug_quoted(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
    EXPECT_EQ(debug_quoted("\xC2\x85"), R"("\u{85}")");
    EXPECT_EQ(debug_optional(std::optional<std::string>("del-1")), R"(Some("del-1"))");
    EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
}

// Each control character becomes one U+FFFD, but tab, CR and LF become one space each, so \r\n
// leaves two. U+009B is a C1 control and goes; U+00A0, just past that range, stays.
TEST(PrintableText, ServerTextLosesItsControlCharacters) {
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string text, printable;
    } cases[] = {
        {"plain \xC3\xA9 text", "plain \xC3\xA9 text"},
        {"\x1b[31mred\x1b[0m", bad + "[31mred" + bad + "[0m"},
        {"title\x1b]0;x\x07", "title" + bad + "]0;x" + bad},
        {"two\r\nlines\tand tab", "two  lines and tab"},
        {std::string("nul\0del\x7f", 8), "nul" + bad + "del" + bad},
        {"c1 \xC2\x9B csi \xC2\xA0 nbsp", "c1 " + bad + " csi \xC2\xA0 nbsp"},
        {"broken \xff utf-8", "broken " + bad + " utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable_text(c.text), c.printable) << debug_quoted(c.text);
}

TEST(ValidUtf8, OnlyWellFormedTextPasses) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBF", true},       // a noncharacter is still well formed
        {"caf\xE9", false},           // Latin-1
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"cut \xE2\x82", false},      // the sequence ends early
        {"\x80 alone", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << debug_quoted(c.text);
}

// The loop runs over the surrogates too. ASSERT stops at the first difference, so one wrong range
// does not print thousands of failures.
TEST(UnicodeSpace, IsIcusWhiteSpaceAtEveryCodePoint) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(is_unicode_space(static_cast<std::uint32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c)))
            << std::hex << c;
}

// The cut works on whole characters: E3 80 80 goes as one space, but a stray E3 or an unfinished
// F0 90 stops it. In the last case the space at the end goes and the broken bytes before it stay.
TEST(TrimUnicodeSpace, CutsWhiteSpaceAtBothEndsAndKeepsBrokenBytes) {
    const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0", line_separator = "\xE2\x80\xA8";
    struct Case {
        std::string text, trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {ideographic + nbsp, ""},
        {"plain", "plain"},
        {" \tin the middle stays  ", "in the middle stays"},
        {ideographic + "caf\xC3\xA9" + line_separator + nbsp, "caf\xC3\xA9"},
        {" \xFF ", "\xFF"},                          // an ill-formed byte is no space
        {"x \xE3\x80", "x \xE3\x80"},                // nor is a space cut short
        {"\xE3\xE3\x80\x80x", "\xE3\xE3\x80\x80x"},  // the broken lead stays, the space after it too
        {"x\xF0\x90" + ideographic, "x\xF0\x90"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << debug_quoted(c.text);
}

std::string icu_lower(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

TEST(UnicodeLower, LowersAsIcusRootLocaleDoes) {
    struct Case {
        std::string text, lower;
    } cases[] = {
        {"ASCII Only", "ascii only"},
        {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},                      // ÄRGER ÖL
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xC4\xB0", "i\xCC\x87"},                                                 // longer than its capital
        {"Bad \xC3( \xFF", "bad \xEF\xBF\xBD( \xEF\xBF\xBD"},                      // ill-formed: U+FFFD
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret, four bytes
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << debug_quoted(c.text);

    // The fixed seed draws the same texts in every run, so a failure can be repeated.
    std::mt19937 gen(7);
    // Some pieces change length when lowered: U+0130 grows from two bytes to three, the Kelvin
    // sign shrinks from three to one. The form of the sigma depends on its neighbours. Joined at
    // random, broken pieces can also become valid: C3 followed by 80 is À.
    const std::string pieces[] = {"A",
                                  "z",
                                  " ",
                                  "\xC3\x89",
                                  "\xC4\xB0",
                                  "\xCE\xA3",
                                  "\xE1\xBA\x9E",
                                  "\xF0\x90\x90\x80",
                                  "\xE2\x84\xAA",
                                  "\xC3",
                                  "\x80",
                                  "\xED\xA0\x80"};
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int n = gen() % 12; n > 0; --n) text += pieces[gen() % std::size(pieces)];
        EXPECT_EQ(unicode_lower(text), icu_lower(text)) << debug_quoted(text);
    }
}

}  // namespace
}  // namespace quillora
