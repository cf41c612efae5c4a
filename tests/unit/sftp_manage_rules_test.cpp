// The pure rules behind copying, duplicating, deleting, sizes and checksums: names, refusals,
// command lines and the reading of a tool's output.
#include <gtest/gtest.h>

#include "sftp/ops/common.hpp"
#include "sftp/ops/copy.hpp"
#include "sftp/ops/delete.hpp"
#include "sftp/ops/size_checksum.hpp"
#include "sftp/ops/symlink.hpp"

namespace quillora {
namespace {

// The suffix goes in front of the last dot, so a.tar.gz becomes "a.tar - Copy.gz". The dot of
// .bashrc is also its last one, which leaves an empty stem before the suffix. The number is then
// placed by the same rule on the finished copy name.
TEST(DuplicateNames, FollowTheLastDot) {
    struct Case {
        const char* name;
        const char* copy;
        const char* second;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"site", "site - Copy", "site - Copy (2)"},
             {"a.tar.gz", "a.tar - Copy.gz", "a.tar - Copy (2).gz"},
             {".bashrc", " - Copy.bashrc", " - Copy (2).bashrc"},
             {"notes.", "notes - Copy.", "notes - Copy (2)."},
             {"x", "x - Copy", "x - Copy (2)"},
         }) {
        EXPECT_EQ(default_duplicate_name(c.name), c.copy) << c.name;
        EXPECT_EQ(numbered_name(default_duplicate_name(c.name), 2), c.second) << c.name;
    }
    // An empty folder and "/" both mean the root, and either must give exactly one leading slash.
    EXPECT_EQ(duplicate_destination("", "x - Copy"), "/x - Copy");
    EXPECT_EQ(duplicate_destination("/", "x - Copy"), "/x - Copy");
    EXPECT_EQ(duplicate_destination("/d", "a.tar - Copy.gz"), "/d/a.tar - Copy.gz");
}

TEST(CopyIntoItself, IsRefusedBeforeAnything) {
    struct Case {
        std::vector<std::string> paths;
        const char* target;
        const char* error;  // "" when allowed
    };
    // One bad source fails the whole list, even after a good one. "/ab" into "/a" passes because
    // sharing leading text is not containment, and sources with no ordinary name to copy under
    // raise no error here.
    for (const Case& c : std::initializer_list<Case>{
             {{"/a"}, "/a", "Cannot copy '/a' into its own subdirectory '/a/a'"},
             {{"/ok", "/a"}, "/a/b", "Cannot copy '/a' into its own subdirectory '/a/b/a'"},
             {{"\\a\\"}, "/a/", "Cannot copy '/a/' into its own subdirectory '/a/a'"},
             {{"/ab"}, "/a", ""},
             {{"/t/a"}, "/t", ""},
             {{"/", "  ", ".", "/x/.."}, "/x", ""},
         }) {
        // Only the target is put in folder form by the caller. The sources go in raw, so the check
        // cleans them itself, as '/a/' in the message for "\a\" shows. Success is mapped to "" to
        // share one comparison with the error texts.
        auto checked = check_copy_into_itself(c.paths, remote_folder_form(c.target));
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.target;
    }
}

TEST(CopyCommands, QuoteEveryPathAndEndOptions) {
    // Blank paths are dropped, and when none remain there is no command at all rather than a cp
    // without sources.
    EXPECT_EQ(copy_command({"  ", ""}, "/t"), std::nullopt);
    // Inside single quotes a quote cannot be escaped, so it's is written as 'it'\''s': close,
    // escaped quote, reopen. The second cp runs only if the first fails, and 2>&1 puts error text
    // into the output that is read.
    EXPECT_EQ(*copy_command({" /srv/it's ", "  ", "\\w\\x/"}, ""),
              "cp -RPp -- '/srv/it'\\''s' '/w/x/' '/' 2>&1 || cp -r -- '/srv/it'\\''s' '/w/x/' '/' 2>&1");
    EXPECT_EQ(*copy_command({"/a"}, "/t"), "cp -RPp -- '/a' '/t/' 2>&1 || cp -r -- '/a' '/t/' 2>&1");
    // Here the destination ends in the new name itself, so it gets no trailing slash, unlike the
    // target folder of a copy.
    EXPECT_EQ(duplicate_command("/d/-x", "/d/-x - Copy"),
              "cp -RPp -- '/d/-x' '/d/-x - Copy' 2>&1 || cp -r -- '/d/-x' '/d/-x - Copy' 2>&1");
    // A relative link target is passed on as given, since the link stores that text.
    EXPECT_EQ(symlink_command("../it's", "/l/-n"), "ln -s -- '../it'\\''s' '/l/-n' 2>&1");
}

TEST(DeletionGuard, RefusesRootEmptyAndDotComponents) {
    // Whole components are compared, so "..x" and ".config" pass while a "." or ".." anywhere in
    // the path is refused.
    for (const char* path : {"", ".", "..", "./x", "/srv/.", "/srv/site/..", "a/../b", "/srv/./x"})
        EXPECT_TRUE(is_refused_deletion_path(path)) << path;
    for (const char* path : {"/srv/site", "docs", "/srv/.config", "/srv/..x", "/srv//x", "/a.b/c"})
        EXPECT_FALSE(is_refused_deletion_path(path)) << path;
    // What the command makes of raw paths before the guard.
    EXPECT_EQ(remote_folder_form(" \\srv\\site\\ "), "/srv/site");
    // A root written as slashes turns into the empty path, which the guard above refuses.
    EXPECT_EQ(remote_folder_form(" /// "), "");
}

TEST(DeletionGuard, FastRemovalQuotesThePathAndWatchesItsInput) {
    std::string command = fast_rm_command("/srv/it's");
    // The trailing & puts rm in the background, leaving the shell free to read its input in the
    // loop.
    EXPECT_NE(command.find("rm -rf -- '/srv/it'\\''s' &"), std::string::npos) << command;
    EXPECT_NE(command.find("while read -r line"), std::string::npos) << command;
}

TEST(SizeAndChecksumOutput, AreReadStrictly) {
    struct SizeCase {
        const char* output;
        std::optional<std::uint64_t> size;
    };
    // The number must be a complete token: leading whitespace and one plus are accepted, but
    // "4.096e+06" is not cut down to 4. The value 18446744073709551616 is one above UINT64_MAX and
    // gives nothing instead of wrapping to 0.
    for (const SizeCase& c : std::initializer_list<SizeCase>{
             {"4096\t/srv/x\n", 4096},
             {"  \n+12 rest", 12},
             {"18446744073709551615", UINT64_MAX},
             {"18446744073709551616", std::nullopt},
             {"4.096e+06\n", std::nullopt},
             {"-5", std::nullopt},
             {"+", std::nullopt},
             {"", std::nullopt},
             {"du: cannot access", std::nullopt},
             {"\xe2\x80\x83"
              "77\xe2\x80\x83tail",
              77},  // em spaces around the number
         })
        EXPECT_EQ(parse_dir_size(c.output), c.size) << c.output;

    // GNU checksum tools start the line with a backslash when the file name needed escaping, so it
    // is removed from the digest.
    EXPECT_EQ(parse_checksum_output("\\d41d8cd98f00b204e9800998ecf8427e  /x\\ny\n"),
              "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(parse_checksum_output("ABCDEF  f"), "ABCDEF");
    // With the backslashes stripped nothing is left of the first word, which counts as no
    // checksum.
    EXPECT_EQ(parse_checksum_output("\\\\\\ f"), std::nullopt);
    EXPECT_EQ(parse_checksum_output("  \n"), std::nullopt);

    for (const char* md5 : {"md5", "MD5", "Md5"}) EXPECT_TRUE(is_md5_choice(md5)) << md5;
    for (const char* other : {"md-5", "sha256", "SHA-256", "", "md5 "}) EXPECT_FALSE(is_md5_choice(other)) << other;
    // The fallback counts in KiB, so awk turns 4 into 4096 to give bytes like the first form.
    EXPECT_EQ(dir_size_command("/a'b"),
              "du -sb -- '/a'\\''b' 2>/dev/null || (du -sk -- '/a'\\''b' 2>/dev/null | awk '{print $1 * 1024}')");
    EXPECT_EQ(checksum_command("/f", true), "md5sum -- '/f' 2>/dev/null || md5 -q -- '/f' 2>/dev/null");
    EXPECT_EQ(checksum_command("/f", false), "sha256sum -- '/f' 2>/dev/null || shasum -a 256 -- '/f' 2>/dev/null");
}

}  // namespace
}  // namespace quillora
