/*
 * Feeds literal server lines to the parsers of LIST and MLSD replies and checks what comes out.
 * The two tables of accepted lines pair a line and a folder with the entry wanted, and one shared
 * helper compares the fields, printing the raw line on a mismatch. The other tests cover lines
 * that must give no entry, the unique fact, and the text helpers that split fields and join paths.
 * The parsers are called as plain functions and no state passes from one case to the next, so
 * cases can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "ftp/listing_parser.hpp"

namespace quillora {
namespace {

// The defaults stand for what a line leaves unsaid. An empty optional is compared as such, so a
// DOS-style line with no owner column must give no owner at all, not an empty string.
struct Expected {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::optional<std::string> target;
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;
    std::optional<std::string> owner;
    std::optional<std::string> group;
};

// The ASSERT leaves only this helper, not the calling test. It keeps the dereferences below from
// touching an empty optional, while the caller's loop still goes on to its next case.
void expect_entry(const std::optional<RemoteFileEntry>& got, const Expected& want, const std::string& line) {
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(got->name, want.name) << line;
    EXPECT_EQ(got->path, want.path) << line;
    EXPECT_EQ(got->is_dir, want.is_dir) << line;
    EXPECT_EQ(got->is_symlink, want.is_symlink) << line;
    EXPECT_EQ(got->symlink_target, want.target) << line;
    EXPECT_EQ(got->size, want.size) << line;
    // Both parsers leave the time at 0, even for a line that carries a date or a modify fact, so
    // the tables have no column for it.
    EXPECT_EQ(got->modified, 0u) << line;
    EXPECT_EQ(got->permissions, want.permissions) << line;
    EXPECT_EQ(got->owner, want.owner) << line;
    EXPECT_EQ(got->group, want.group) << line;
}

// The mode column is read as three groups of rwx. A special bit shown in an execute place adds
// nothing beyond the execute bit: "rwxr-sr-x" gives 0755, "rwxrwxrwt" gives 0777, and the capital
// S in "rwS------" means no execute, so 0600. A column one character short is not read in part:
// "-rwxr-xr-" gives the file default 0644 and "drwxr-xr-" the folder default 0755. A size that is
// no number, such as "12x", becomes 0 and the line is still accepted.
TEST(FtpListParser, AcceptedLines) {
    struct Case {
        std::string line;
        std::string folder;
        Expected want;
    } cases[] = {
        {"-rw-r--r-- 1 alice staff 1234 Jan 1 12:00 my file.txt",
         "/d",
         {"my file.txt", "/d/my file.txt", false, false, {}, 1234, 0644, "alice", "staff"}},
        {"lrwxrwxrwx 1 root root 7 Jan 1 2024 lib -> usr/lib",
         "/",
         {"lib", "/lib", false, true, "usr/lib", 7, 0777, "root", "root"}},
        {"drwxr-sr-x 2 u g 4096 Jan 1 12:00 shared",
         "/srv",
         {"shared", "/srv/shared", true, false, {}, 4096, 0755, "u", "g"}},
        {"-rwS------ 1 u g 1 Jan 1 12:00 f", "/", {"f", "/f", false, false, {}, 1, 0600, "u", "g"}},
        {"drwxr-xr- 2 u g 0 Jan 1 12:00 short", "/", {"short", "/short", true, false, {}, 0, 0755, "u", "g"}},
        {"-rwxr-xr- 1 u g 0 Jan 1 12:00 shortf", "/", {"shortf", "/shortf", false, false, {}, 0, 0644, "u", "g"}},
        {"-rw-r--r-- 1 u g 12x Jan 1 12:00 f", "/", {"f", "/f", false, false, {}, 0, 0644, "u", "g"}},
        {"-r--r--r-- 1 ftp ftp 1234 Jan 01 2024 readme.txt",
         "/",
         {"readme.txt", "/readme.txt", false, false, {}, 1234, 0444, "ftp", "ftp"}},
        {"dr-xr-xr-x 2 ftp ftp 0 Jan 01 2024 pub", "/", {"pub", "/pub", true, false, {}, 0, 0555, "ftp", "ftp"}},
        {"-rwxrwxrwt 1 u g 5 Jan 1 12:00 sticky", "/", {"sticky", "/sticky", false, false, {}, 5, 0777, "u", "g"}},
        // " -> " belongs to the name of anything that is no link
        {"-rw-r--r-- 1 u g 5 Jan 1 12:00 a -> b", "/", {"a -> b", "/a -> b", false, false, {}, 5, 0644, "u", "g"}},
        // only the one blank after the date separates: a name's own leading blanks stay
        {"  -rw-r--r--   1 u g   5 Jan  1 12:00   two  spaces  \r\n",
         "/x/",
         {"  two  spaces", "/x/  two  spaces", false, false, {}, 5, 0644, "u", "g"}},
        {"drwxr-xr-x    2 1000     1000         4096 Dec 16 10:49  lead",
         "/",
         {" lead", "/ lead", true, false, {}, 4096, 0755, "1000", "1000"}},
        {"lrwxrwxrwx 1 u g 4 Jan 1 2024   to ->  there",
         "/",
         {"  to", "/  to", false, true, " there", 4, 0777, "u", "g"}},
        // a no-break space separates fields like any other white space
        {"-rw-r--r--\u00a01 u g 5 Jan 1 12:00 nbsp", "", {"nbsp", "/nbsp", false, false, {}, 5, 0644, "u", "g"}},
        {"01-31-24  10:30AM       <DIR>          My Folder",
         "/w",
         {"My Folder", "/w/My Folder", true, false, {}, 0, 0755, {}, {}}},
        {"01-31-24  10:30AM  1234  a b.txt", "/w", {"a b.txt", "/w/a b.txt", false, false, {}, 1234, 0644, {}, {}}},
        {"01/31/2024  10:30PM  +77  plus", "/", {"plus", "/plus", false, false, {}, 77, 0644, {}, {}}},
        // grouped sizes, a 24-hour time, and "AM"/"PM" as a field of its own
        {"12-15-26  10:30AM       1,234,567 big.iso",
         "/",
         {"big.iso", "/big.iso", false, false, {}, 1234567, 0644, {}, {}}},
        {"12-15-26  22:30              1,234 late.txt",
         "/",
         {"late.txt", "/late.txt", false, false, {}, 1234, 0644, {}, {}}},
        {"12-15-26  10:30 PM        <DIR>          Two Words",
         "/",
         {"Two Words", "/Two Words", true, false, {}, 0, 0755, {}, {}}},
        {"12-15-26  10:30 am  12  am", "/", {"am", "/am", false, false, {}, 12, 0644, {}, {}}},
    };
    for (const auto& c : cases) expect_entry(parse_list_line(c.line, c.folder), c.want, c.line);
}

// Fact names match in any case, and the name starts after the first blank that follows the facts.
// A folder's size is dropped, so size=4096 gives 0. For the owner, ownername wins over uid, and
// uid over owner. A value that can't be read leaves the default in place: mode 9 is no octal
// number, so 0644 stays. When type comes twice, the later one counts. Only the line end is cut
// off, which is why "keep spaces " keeps its last blank.
TEST(FtpMlsdParser, AcceptedLines) {
    struct Case {
        std::string line;
        std::string folder;
        Expected want;
    } cases[] = {
        {"Type=File;Size=10;UNIX.mode=0755; a.txt", "/", {"a.txt", "/a.txt", false, false, {}, 10, 0755, {}, {}}},
        {"type=dir;size=4096; docs", "/", {"docs", "/docs", true, false, {}, 0, 0755, {}, {}}},
        {"type=OS.unix=slink:/real/target; link", "/", {"link", "/link", false, true, "/real/target", 0, 0644, {}, {}}},
        {"type=file;unix.mode=104755; suid", "/", {"suid", "/suid", false, false, {}, 0, 04755, {}, {}}},
        {"type=file;unix.uid=1000;unix.owner=bob;unix.ownername=carol; f",
         "/",
         {"f", "/f", false, false, {}, 0, 0644, "carol", {}}},
        {"type=file;unix.uid=1000;unix.owner=bob; f", "/", {"f", "/f", false, false, {}, 0, 0644, "1000", {}}},
        {"type=file;unix.gid=50;unix.groupname=staff; g", "/", {"g", "/g", false, false, {}, 0, 0644, {}, "staff"}},
        {"type=file; /srv/www/index.html",
         "/srv/www",
         {"index.html", "/srv/www/index.html", false, false, {}, 0, 0644, {}, {}}},
        {"type=file; /top.txt", "/", {"top.txt", "/top.txt", false, false, {}, 0, 0644, {}, {}}},
        // the folder comes off a full path only before a "/"
        {"type=file;size=3; docs2.txt", "docs", {"docs2.txt", "docs/docs2.txt", false, false, {}, 3, 0644, {}, {}}},
        {"type=file;size=bad;sizd=9; s", "/a/", {"s", "/a/s", false, false, {}, 9, 0644, {}, {}}},
        {"type=file;unix.mode=9; badmode", "/", {"badmode", "/badmode", false, false, {}, 0, 0644, {}, {}}},
        {"type=dir;type=file; flip", "/", {"flip", "/flip", false, false, {}, 0, 0644, {}, {}}},
        {"type=file;size=5;modify=20240101000000;perm=r; keep spaces \r\n",
         "/",
         {"keep spaces ", "/keep spaces ", false, false, {}, 5, 0644, {}, {}}},
    };
    for (const auto& c : cases) expect_entry(parse_mlsd_entry(c.line, c.folder), c.want, c.line);
}

// An entry without the fact has an empty unique_id, whereas the MLST function answers with no
// value. That function looks for the reply line that begins with a blank, so the same facts
// without the leading blank give nothing.
TEST(FtpMlsxParser, TheUniqueFactOfAnEntryAndOfAnMlstReply) {
    EXPECT_EQ(parse_mlsd_entry("type=dir;UNIQUE=803g2f; d", "/")->unique_id, "803g2f");
    EXPECT_EQ(parse_mlsd_entry("type=dir;size=0; d", "/")->unique_id, "");
    EXPECT_EQ(mlst_unique_fact("Listing /r\n type=dir;unique=801g4e;perm=el; /r\nEnd"), "801g4e");
    EXPECT_EQ(mlst_unique_fact("Listing /r\n type=dir;Unique=9; /r with blanks\nEnd"), "9");
    // the name may hold anything; only the facts count
    EXPECT_EQ(mlst_unique_fact(" type=dir;perm=el; /unique=1;\nEnd"), std::nullopt);
    EXPECT_EQ(mlst_unique_fact("unique=7; /r"), std::nullopt);
}

// The strings holding a NUL are built with an explicit length, 39 and 14, because the constructor
// from a plain literal would stop at the NUL and test a harmless shorter name.
TEST(FtpListParsers, LeaveOutLinesTheyDoNotAccept) {
    for (std::string line : std::vector<std::string>{
             "", "   ", "total 12", "drwxr-xr-x 2 u g 4096 Jan 1 12:00 .", "drwxr-xr-x 2 u g 4096 Jan 1 12:00 ..",
             "-rw-r--r-- 1 u g 5 Jan 1 f",  // 8 fields
             "01-31-24  10:30AM  <DIR>  .", "01-31-24  10:30AM  <DIR>  ..",
             // names that could leave a folder
             "-rw-r--r-- 1 u g 5 Jan 1 12:00 ../x", "-rw-r--r-- 1 u g 5 Jan 1 12:00 a/b",
             "lrwxrwxrwx 1 u g 5 Jan 1 12:00 ../up -> /etc", "01-31-24  10:30AM  12  ..\\..\\x/y",
             std::string("-rw-r--r-- 1 u g 5 Jan 1 12:00 nul\0byte", 39)}) {
        EXPECT_FALSE(parse_list_line(line, "/d")) << line;
    }
    // MLSD may send a full path, but only one that leaves a single plain name once the folder
    // "/srv/www" and its slash are taken off. "/elsewhere/x" is not under that folder, "/srv/www/"
    // leaves nothing, and "/srv/www/.." leaves "..". A line with no type fact, or with a type
    // other than file, folder or link, is left out too.
    for (std::string line : std::vector<std::string>{
             "type=cdir; /srv", "type=pdir; ..", "type=OS.unix=chr-1/3; tty", "size=5; x", "type=file;", "type=file",
             "type=dir; .", "type=file; ../x", "type=file; a/b", "type=file; /elsewhere/x", "type=file; /srv/www/",
             "type=file; /srv/www/..", std::string("type=file; a\0b", 14)}) {
        EXPECT_FALSE(parse_mlsd_entry(line, "/srv/www")) << line;
    }
}

// Blanks before the rest are skipped in full, even when no field is: "  a b" with 0 gives "a b".
// If only blanks follow the counted fields there is no rest, which is told apart from an empty
// one. The ideographic space U+3000 separates like a tab.
TEST(FtpListParsers, RestAfterFields) {
    EXPECT_EQ(rest_after_fields("a b  c d", 2), "c d");
    EXPECT_EQ(rest_after_fields("  a b", 0), "a b");
    EXPECT_EQ(rest_after_fields("a b", 2), std::nullopt);
    EXPECT_EQ(rest_after_fields("a b   ", 2), std::nullopt);
    EXPECT_EQ(rest_after_fields("a\tb\u3000c", 2), "c");
}

// All trailing slashes of the folder come off before one is put back, so "/a//" and "/a/" give the
// same path. An empty folder acts as the root, but a relative one stays relative.
TEST(FtpListParsers, EntryPaths) {
    EXPECT_EQ(join_entry_path("/", "n"), "/n");
    EXPECT_EQ(join_entry_path("/a/", "n"), "/a/n");
    EXPECT_EQ(join_entry_path("/a//", "n"), "/a/n");
    EXPECT_EQ(join_entry_path("", "n"), "/n");
    EXPECT_EQ(join_entry_path("rel", "n"), "rel/n");
}

}  // namespace
}  // namespace quillora
