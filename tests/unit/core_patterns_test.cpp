/*
 * Runs three text helpers over tables of inputs: the ignore-pattern matcher, the connection-error
 * check and the FTP transfer mode parser. Each test keeps its rows in a local array, and one loop
 * passes every row to the helper and compares the answer with the row's expected field. Rows share
 * no state, so a new case needs only a new row.
 */
#include <gtest/gtest.h>

#include "core/patterns.hpp"

namespace quillora {
namespace {

// Patterns are tried in list order: for logs/app.LOG with {".git", "*.log"}, .git matches nothing,
// so *.log is the answer. In *tmp* only the leading star is a wildcard, so the name must end in a
// literal tmp*: my.tmp* does, tmpfile does not.
TEST(MatchIgnorePattern, AnswersTheFirstMatchingPatternAsListed) {
    using Patterns = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* path;
        Patterns patterns;
        // Empty when nothing matches, which covers an empty list and patterns made of blanks only.
        std::optional<std::string> expected;
    } cases[] = {
        {"config", "src/.git/config", {".git", "*.log"}, ".git"},
        {"app.LOG", "logs/app.LOG", {"*.log", ".git"}, "*.log"},
        {"app.LOG", "logs/app.LOG", {".git", "*.log"}, "*.log"},
        {"x", "x", {}, std::nullopt},
        {"anything", "deep/in/anything", {"*"}, "*"},
        {"a", "a", {"", "   "}, std::nullopt},
        {"config", "src/.git/config", {" .Git "}, " .Git "},  // returned with blanks and case
        {"app.js", "dist/app.js", {"/dist"}, "/dist"},
        {"app.js", "web/dist/app.js", {"/dist"}, "/dist"},
        {"distro", "distro", {"/dist"}, std::nullopt},
        // build/ never equals a component; only the path tests can match it.
        {"x", "build/x", {"build/"}, std::nullopt},
        {"x", "out/build//x", {"build/"}, "build/"},
        {"tmpfile", "a/tmpfile", {"*tmp*"}, std::nullopt},
        {"my.tmp*", "a/my.tmp*", {"*tmp*"}, "*tmp*"},
        {"x", "web/node_modules/cache/x", {"node_modules/cache"}, "node_modules/cache"},
        {"x", "node_modules/cache/x", {"node_modules/cache"}, "node_modules/cache"},
        {"x", "a/node_modules/cache", {"node_modules/cache"}, "node_modules/cache"},
        {"a.txt", "C:\\work\\notes\\a.txt", {"work"}, std::nullopt},
        {"a.txt", "C:\\work\\notes\\a.txt", {"*.TXT"}, "*.TXT"},
        {"notes", "work\\notes\\a.txt", {"work"}, "work"},
        {"a.txt", "//lead/a.txt", {"lead"}, "lead"},
        {"x", "a//b", {"*"}, "*"},
        {"build.o", "src/build.o", {"build*"}, "build*"},
        {"x", "build-out/x", {"build*"}, "build*"},
        {"rebuild", "src/rebuild", {"build*"}, std::nullopt},
        {"ÉCOLE", "docs/ÉCOLE", {"école"}, "école"},  // full Unicode lower-casing
        {"ΟΔΟΣ", "ΟΔΟΣ", {"οδος"}, "οδος"},           // a final capital sigma becomes ς
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_ignore_pattern(c.name, c.path, c.patterns), c.expected) << c.name << " at " << c.path;
}

// Markers are found as substrings in any letter case, so a message about a file can count too:
// "file 4213.txt not found" gives true, "550 No such file" gives false.
TEST(IsConnectionError, LooksForTheMarkersAnywhere) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"Broken Pipe (os error 32)", true},
        {"Error 10054", true},
        {"WSAECONNABORTED 10053", true},
        {"Permission denied", false},
        {"file 4213.txt not found", true},
        {"Connection RESET by peer", true},
        {"Socket CLOSED", true},
        {"unexpected EOF", true},
        {"Operation timed out", true},
        {"read timeout", true},
        {"Not connected", true},
        {"550 No such file", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_connection_error(c.text), c.expected) << c.text;
}

// The whole value must match once outer blanks are trimmed and ASCII case is ignored, so bin is
// not taken for binary. Anything else, a missing value included, falls back to Auto.
TEST(ParseFtpTransferMode, AcceptsTheKnownSpellings) {
    struct Case {
        std::optional<std::string> value;
        FtpTransferMode expected;
    } cases[] = {
        {"  BINARY\t", FtpTransferMode::Image},  {"image", FtpTransferMode::Image},
        {"Ascii", FtpTransferMode::Ascii},       {"TEXT", FtpTransferMode::Ascii},
        {"auto", FtpTransferMode::Auto},         {"", FtpTransferMode::Auto},
        {"   ", FtpTransferMode::Auto},          {std::nullopt, FtpTransferMode::Auto},
        {"\xC4\xB0mage", FtpTransferMode::Auto},  // dotted capital I is no ASCII letter
        {"bin", FtpTransferMode::Auto},
    };
    // A missing value gets its own label, so a failure message tells it from an empty string.
    for (const auto& c : cases) EXPECT_EQ(parse_ftp_transfer_mode(c.value), c.expected) << c.value.value_or("<none>");
}

}  // namespace
}  // namespace quillora
