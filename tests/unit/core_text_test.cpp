// The two escapers of core: JSON string literals and the debug form of log values.
#include <gtest/gtest.h>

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
    const std::string alphabet = std::string("abc \"\\/\n\t\x01\x1f", 12) + "\xC3\xA9" + "\xE2\x82\xAC";
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int n = gen() % 40; n > 0; --n) {
            const std::size_t at = gen() % 14;
            text += at < 12 ? alphabet.substr(at, 1) : at == 12 ? alphabet.substr(12, 2) : alphabet.substr(14, 3);
        }
        EXPECT_EQ(json_quoted(text), json::serialize(json::string(text))) << text;
    }
}

TEST(DebugQuoted, UsesTheEscapesOfLogLines) {
    EXPECT_EQ(debug_quoted("say \"hi\"\\\n"), R"("say \"hi\"\\\n")");
    EXPECT_EQ(debug_quoted(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
    EXPECT_EQ(debug_quoted("\xC2\x85"), R"("\u{85}")");
    EXPECT_EQ(debug_optional(std::optional<std::string>("del-1")), R"(Some("del-1"))");
    EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
}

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

}  // namespace
}  // namespace quillora
