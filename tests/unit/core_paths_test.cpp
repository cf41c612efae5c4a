/*
 * Checks how local paths are normalized, shown, reduced to the deepest folders, compared for
 * containment and resolved to real names, and how a chmod command is built from a remote path. The
 * Windows functions work on text and take the home folder as an argument, so they are tested
 * without touching the environment. The Linux tests set HOME, and the tests on disk build a small
 * tree with links and names that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include "core/paths.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Optional because no home and an empty home give different results: "~/x" stays "~\x" without one
// and becomes "\x" with an empty one.
const std::optional<std::string> kHome = "C:\\Users\\alice";

// Trimming comes first, so a blank input counts as empty and gets the default. "/mnt/" plus a
// single letter becomes a drive in upper case, so "/mnt/d" gives "D:\", while "/mnt/cd/x" only has
// its slashes turned. A bare "d:" gains its root backslash but keeps its case. A home that ends in
// a slash must not lead to a doubled separator.
TEST(WindowsPaths, NormalizeFollowsTheRulesInOrder) {
    struct Case {
        const char* input;
        std::optional<std::string> home;
        const char* expected;
    } cases[] = {
        {"  C:/Users/alice \t", kHome, "C:\\Users\\alice"},
        {"\xE3\x80\x80"
         "C:/x\xC2\xA0",
         kHome, "C:\\x"},               // ideographic space, no-break space
        {"", kHome, "C:/Users/alice"},  // the default, still with "/"
        {"   ", kHome, "C:/Users/alice"},
        {"", std::nullopt, "C:/"},
        {"~", kHome, "C:\\Users\\alice"},
        {"~/Documents", kHome, "C:\\Users\\alice\\Documents"},
        {"~\\Documents/a", kHome, "C:\\Users\\alice\\Documents\\a"},
        {"~/x", std::string("C:/Users/alice/"), "C:\\Users\\alice\\x"},
        {"~/x", std::string(""), "\\x"},
        {"~/x", std::nullopt, "~\\x"},
        {"~", std::nullopt, "~"},
        {"~docs", kHome, "~docs"},
        {"/mnt/c/Projects/x", kHome, "C:\\Projects\\x"},
        {"/MNT/e", kHome, "E:\\"},
        {"/mnt/d/", kHome, "D:\\"},
        {"/mnt/d", kHome, "D:\\"},
        {"/mnt/cd/x", kHome, "\\mnt\\cd\\x"},
        {"/mnt", kHome, "\\mnt"},
        {"UNC/server/share", kHome, "\\\\server\\share"},
        {"unc\\server\\share", kHome, "\\\\server\\share"},
        {"//server/share", kHome, "\\\\server\\share"},
        {"d:", kHome, "d:\\"},
        {"d:/", kHome, "d:\\"},
        {"dir/sub", kHome, "dir\\sub"},  // relative stays relative
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_local_path_windows(c.input, c.home), c.expected)
            << "input '" << c.input << "' home " << c.home.value_or("<none>");
}

// The extended prefix is dropped before the slashes are turned. Its UNC form stands for a network
// share, so "\\?\UNC\srv\share" becomes "//srv/share" and not "UNC/srv/share".
TEST(WindowsPaths, DisplayFormStripsExtendedPrefixes) {
    struct Case {
        const char* native;
        const char* expected;
    } cases[] = {
        {"C:\\Users\\alice", "C:/Users/alice"},    {"\\\\?\\C:\\x", "C:/x"},
        {"\\\\?\\UNC\\srv\\share", "//srv/share"}, {"\\\\srv\\share", "//srv/share"},
        {"UNC\\srv\\share", "//srv/share"},        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_display_path_windows(c.native), c.expected) << c.native;
    EXPECT_EQ(default_local_path_windows(std::nullopt), "C:/");
    // A given home goes through the same display form, so its extended prefix disappears too.
    EXPECT_EQ(default_local_path_windows(std::string("\\\\?\\C:\\Users\\bob")), "C:/Users/bob");
}

// A folder is dropped when another one in the list lies below it: "C:/a" goes because of "C:/a/b",
// but "C:/ab" is only a similar name. "-" sorts before "/", so "/srv/a-b" comes between "/srv/a"
// and "/srv/a/z" in byte order, and comparing neighbours alone would keep "/srv/a" wrongly. Blank
// entries and the bare root vanish.
TEST(DedupeDirList, KeepsOnlyTheDeepestFoldersInByteOrder) {
    using List = std::vector<std::string>;
    // The two results differ in the first case: for Windows "C:\a\b\" is the same folder as
    // "C:/a/b", while here the backslash is part of a name and the entry stays.
    struct Case {
        List input;
        List windows;
        List here;
    } cases[] = {
        {{"C:/a", "C:/a/b", "C:\\a\\b\\", "C:/ab", "  "}, {"C:/a/b", "C:/ab"}, {"C:/a/b", "C:/ab", "C:\\a\\b\\"}},
        {{"a/b/", "a/b/c", "a/bc"}, {"a/b/c", "a/bc"}, {"a/b/c", "a/bc"}},
        {{"x/A", "x/a", "x/a//", " x/a "}, {"x/A", "x/a"}, {"x/A", "x/a"}},  // case counts
        {{"/srv/a-b", "/srv/a", "/srv/a/z"}, {"/srv/a-b", "/srv/a/z"}, {"/srv/a-b", "/srv/a/z"}},
        {{"/", "///", " \t"}, {}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dedupe_dir_list_windows(c.input), c.windows);
        EXPECT_EQ(dedupe_dir_list(c.input), c.here);
    }
}

// HOME drives the home folder here; each test sets it and puts the old value back.
class LinuxPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", "/home/alice", 1);
    }
    void TearDown() override {
        // A HOME that was not set is removed again, since an empty value would not be the same
        // state.
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    std::optional<std::string> saved_;
};

// "~" stands for the home folder only when it is the whole text or is followed by "/", so "~docs"
// and "~\x" are ordinary names.
TEST_F(LinuxPaths, NormalizeTrimsAndExpandsTheHomeFolderOnly) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  /tmp/a b \n", "/tmp/a b"},
        {"", "/home/alice"},
        {" \xE2\x80\x83 ", "/home/alice"},  // em space only
        {"~", "/home/alice"},
        {"~/Documents", "/home/alice/Documents"},
        {"~/", "/home/alice/"},
        {"~docs", "~docs"},
        {"~\\x", "~\\x"},
        {"/a\\b/c", "/a\\b/c"},  // "\" is an ordinary character here
        {"C:/x", "C:/x"},
        {"rel/x", "rel/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_local_path(c.input).native(), c.expected) << c.input;

    ::setenv("HOME", "/home/alice/", 1);
    // The slash that ends HOME and the one after "~" must become one.
    EXPECT_EQ(normalize_local_path("~/x").native(), "/home/alice/x");
}

// The display form is for showing only: each invalid byte here turns into the three bytes of
// U+FFFD, and the real name cannot be read back from it.
TEST_F(LinuxPaths, DisplayFormReplacesInvalidUtf8) {
    EXPECT_EQ(to_display_path(fs::path("/tmp/a\xFF"
                                       "b/\xC3\xA9")),
              "/tmp/a\xEF\xBF\xBD"
              "b/\xC3\xA9");
    EXPECT_EQ(to_display_path(fs::path("/a\\b")), "/a\\b");
    EXPECT_EQ(default_local_path(), "/home/alice");
    ::setenv("HOME", "/home/\xC0x", 1);
    EXPECT_EQ(default_local_path(), "/home/\xEF\xBF\xBDx");
    // The empty text still names the real folder, not its lossy display form.
    EXPECT_EQ(normalize_local_path("").native(), "/home/\xC0x");
}

// True when the target folder is the source or lies inside it, or when the destination is the
// source itself. Whole components are compared, so "/nowhere/ab" is not inside "/nowhere/a", while
// doubled slashes, "." and a slash at the end make no difference.
TEST(IsWithinPath, ComparesComponentsAsWritten) {
    struct Case {
        const char* source;
        const char* target;
        const char* destination;
        bool expected;
    } cases[] = {
        {"/nowhere/a", "/nowhere/a/sub", "/nowhere/a/sub/a", true},
        {"/nowhere/a", "/nowhere/a", "/nowhere/a/a", true},
        {"/nowhere/a/", "/nowhere/a/sub", "/nowhere/a/sub/a", true},
        {"/nowhere/a", "/nowhere//a/./sub/", "/nowhere/a/sub/a", true},
        {"/nowhere/x/a", "/nowhere/x", "/nowhere/x/a", true},  // onto itself
        {"/nowhere/a", "/nowhere/ab", "/nowhere/ab/a", false},
        {"/nowhere/ab", "/nowhere/a", "/nowhere/a/ab", false},
        {"/nowhere/a/sub", "/nowhere/a", "/nowhere/a/sub2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_within_path(c.source, c.target, c.destination), c.expected)
            << c.source << " -> " << c.target << " as " << c.destination;
}

// A real tree: tmp/src/sub, tmp/other, tmp/into -> src/sub, tmp/up -> tmp.
class IsWithinPathOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillora-paths-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's, so it needs the string's own buffer, and
        // root_ is taken from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "src" / "sub");
        fs::create_directories(root_ / "other");
        fs::create_directory_symlink(root_ / "src" / "sub", root_ / "into");
        fs::create_directory_symlink(root_, root_ / "up");
    }
    // remove_all deletes links without following them, so "up", which points back to the root,
    // cannot send it round in circles.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(IsWithinPathOnDisk, FollowsLinksThroughCanonicalForms) {
    const fs::path src = root_ / "src";
    // "into" resolves to src/sub, which lies inside src although the text does not show it. "up"
    // resolves to the root, so up/src is the source itself. Paths that do not exist still get an
    // answer: "missing/x" lies inside "missing".
    struct Case {
        fs::path source;
        fs::path target;
        fs::path destination;
        bool expected;
    } cases[] = {
        {src, root_ / "into", root_ / "into" / "src", true},  // target is a link into the source
        {src, root_ / "into" / "", root_ / "into" / "src", true},
        {src, root_ / "up", root_ / "up" / "src", true},  // target joined with the name is the source
        {src, root_ / "other", root_ / "other" / "src", false},
        {root_ / "into", src, src / "into", false},  // the link is not inside src by itself
        {root_ / "missing", root_ / "other", root_ / "other" / "missing", false},
        {root_ / "missing", root_ / "missing" / "x", root_ / "missing" / "x" / "missing", true},
        {src, root_ / "no-such-target", root_ / "no-such-target" / "src", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_within_path(c.source, c.target, c.destination), c.expected)
            << c.source << " -> " << c.target << " as " << c.destination;
}

// Components shown with U+FFFD resolve to the one real name that shows that way; separators,
// other components and a New last component stay as written.
TEST_F(IsWithinPathOnDisk, ShownNamesResolveToTheirOneRealName) {
    const std::string r = root_.string();
    const std::string shown = "\xEF\xBF\xBD";
    fs::create_directories(root_ / "a\xFF" / "b\xFE");
    // This name and the next one differ in one invalid byte, so both are shown as "two" plus
    // U+FFFD and the shown form fits two folders.
    fs::create_directories(root_ / "two\xE9");
    fs::create_directories(root_ / "two\xE8");
    // A shown component with one match on disk takes the real name, and one without a match stays
    // as written. With two matches the path is refused, unless the component is the last one and
    // New, because that one is not looked up.
    struct Case {
        std::string input;
        LastComponent last;
        std::optional<std::string> expected;  // none: refused
    } cases[] = {
        {r + "/a" + shown + "/b" + shown, LastComponent::Existing, r + "/a\xFF/b\xFE"},
        {r + "//a" + shown + "//b" + shown + "/", LastComponent::Existing, r + "//a\xFF//b\xFE/"},
        {r + "/a" + shown + "/b" + shown, LastComponent::New, r + "/a\xFF/b" + shown},
        {r + "/a" + shown + "/none" + shown, LastComponent::Existing, r + "/a\xFF/none" + shown},
        {r + "/two" + shown, LastComponent::New, r + "/two" + shown},
        {r + "/two" + shown, LastComponent::Existing, std::nullopt},
        {r + "/two" + shown + "/x", LastComponent::New, std::nullopt},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_local_path(c.input, c.last);
        if (c.expected) {
            // The fallback text makes an unexpected refusal show up as a plain mismatch instead of
            // an access to a missing value.
            EXPECT_EQ(resolved.value_or("<refused>").native(), *c.expected) << c.input;
        } else {
            EXPECT_FALSE(resolved) << c.input;
            // The lenient form keeps the text as written.
            EXPECT_EQ(normalize_local_path(c.input).native(), c.input);
        }
    }
}

// The mode is written in octal with at least three digits, so 07 becomes "007", while the special
// bits stay, as in 4755. Backslashes become slashes. A line break ends an FTP command, so "/a\nRMD
// /" would send a second one, and such paths are refused.
TEST(ValidateRemotePath, BuildsTheChmodLineOrRefuses) {
    struct Case {
        // A std::string, so the case with a NUL keeps its four bytes and the check sees the
        // character.
        std::string path;
        std::uint32_t mode;
        Result<std::string> expected;
    } cases[] = {
        {"/var/www", 0755, "SITE CHMOD 755 /var/www"},
        {"/var/www", 04755, "SITE CHMOD 4755 /var/www"},
        {"/var/www", 07, "SITE CHMOD 007 /var/www"},
        {"/var/www", 0100644, "SITE CHMOD 644 /var/www"},  // file-type bits dropped
        {"dir\\sub\\f.txt", 0600, "SITE CHMOD 600 dir/sub/f.txt"},
        {" a\tb ", 0644, "SITE CHMOD 644  a\tb "},  // not trimmed, tab allowed
        {"", 0755, fail("Invalid path: empty remote path")},
        {"/a\nRMD /", 0755, fail("Invalid path: contains control characters")},
        {"/a\rb", 0755, fail("Invalid path: contains control characters")},
        {std::string("/a\0b", 4), 0755, fail("Invalid path: contains control characters")},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_remote_path(c.path, c.mode), c.expected) << c.path;
}

}  // namespace
}  // namespace quillora
