// The transfer type of a file (names, the 16 KiB sniff of uploads) and TYPE A line ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ftp/transfer_stream.hpp"
#include "ftp/transfer_type.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Checks how a file's transfer type is chosen and how line ends change in ASCII transfers. The
// first tables cover names and header bytes on their own; the UploadType tests then run
// choose_upload_transfer_type, which puts both together on an open descriptor. That fixture writes
// real files, because the descriptor's position afterwards is part of what is checked. The last
// test feeds wire text through AsciiDecoder in two pieces and sends the output of ascii_encode
// back through it.
TEST(FtpTransferType, NamesThatMoveAsText) {
    struct Case {
        const char* name;
        bool upload;    // php family read as text
        bool download;  // php family as binary
    } cases[] = {
        {"readme.txt", true, true},     {"index.php", true, false},     {"index.PHP", true, false},
        {"module.inc", true, false},    {"page.phtml", true, false},    {"x.php8", true, false},
        {"archive.phar", false, false}, {"x.php6", false, false},       {".htaccess", true, true},
        {"Makefile", true, true},       {"Dockerfile", true, true},     {".env", true, true},
        {".env.local", false, false},   {"README", false, false},       {"photo.jpg", false, false},
        {"a.tar.gz", false, false},     {"  Notes.TXT \n", true, true}, {"style.SCSS", true, true},
        {"x.shtml", true, true},        {"main.rs", false, false},      {"a.", false, false},
        {"..", false, false},           {"x.ts", true, true},           {"\xc3\xa9t\xc3\xa9.md", true, true},
    };
    // The second argument is the download flag, so index.php must be text with false and binary
    // with true, while archive.phar is binary both ways.
    for (const auto& c : cases) {
        EXPECT_EQ(is_text_file_name(c.name, false), c.upload) << c.name;
        EXPECT_EQ(is_text_file_name(c.name, true), c.download) << c.name;
    }
}

// Every member of the lists, so a slip in one entry shows.
TEST(FtpTransferType, EveryListedNameAndExtension) {
    const char* text_names[] = {".env",          ".htaccess",     ".htpasswd",      ".gitignore",
                                ".editorconfig", ".bash_profile", ".gitattributes", ".bashrc",
                                ".zshrc",        ".profile",      "makefile",       "dockerfile"};
    // Wrapping the name in x gives names such as "x.envx" and "xmakefilex", which must not count
    // as text: a listed name has to match whole, not as a part.
    for (const char* name : text_names) {
        EXPECT_TRUE(is_text_file_name(name, true)) << name;
        EXPECT_FALSE(is_text_file_name(std::string("x") + name + "x", false)) << name;
    }
    const char* text_extensions[] = {
        "js",  "ts",  "sh",  "pl",  "pm",   "py",   "rb",   "md",   "txt",  "htm",  "css",  "mjs",  "cjs",  "tsx",
        "jsx", "vue", "xml", "xsl", "svg",  "yml",  "ini",  "cfg",  "env",  "zsh",  "cgi",  "tcl",  "lua",  "sql",
        "csv", "tsv", "rst", "log", "html", "scss", "sass", "less", "json", "yaml", "toml", "conf", "bash", "shtml"};
    for (const char* extension : text_extensions)
        for (bool download : {false, true})
            EXPECT_TRUE(is_text_file_name(std::string("a.") + extension, download)) << extension;
    // text on the way up, image on the way down; phar and php6 image both ways
    const char* php_family[] = {"php", "inc", "php3", "php4", "php5", "php7", "php8", "phtml"};
    for (const char* extension : php_family) {
        EXPECT_TRUE(is_text_file_name(std::string("a.") + extension, false)) << extension;
        EXPECT_FALSE(is_text_file_name(std::string("a.") + extension, true)) << extension;
    }
    // Near misses in both directions: "a.shtmlx" and "a.yaml2" lengthen a listed extension, "a.j"
    // and "a.tx" cut one short, so neither kind of prefix match would pass.
    for (const char* name : {"a.phar", "a.php6", "a.jpeg", "a.j", "a.shtmlx", "a.yaml2", "a.tx"})
        for (bool download : {false, true}) EXPECT_FALSE(is_text_file_name(name, download)) << name;
}

// A loader line needs four to eight hex digits straight after the comment mark: 1a2b and 1a2b3c4d
// count, while 123, the nine digits of 1a2b3c4d5 and the z in 1a2bz do not. A byte order mark,
// blank space before the tag and the case of the tag make no difference.
TEST(FtpTransferType, HeadersThatMustKeepTheirBytes) {
    struct Case {
        // A std::string with an explicit length keeps all 8 bytes of the NUL case; a plain literal
        // would end at "nul" and test nothing.
        std::string header;
        bool binary;
    } cases[] = {
        {"", false},
        {"plain text\r\nwith\tlines\n", false},
        {"form\ffeed", false},
        {std::string("nul\0byte", 8), true},
        {"vertical\x0btab", true},
        {"bad \xff\xfe utf-8", true},
        {"cut at the end \xe2\x82", false},  // the 16 KiB cut split a character
        {"cut in the middle \xe2\x82 x", true},
        {"<?php //1a2b\n<?php echo 1;", true},  // a loader's first line
        {"<?php //1a2b3c4d", true},             // digits reach the end
        {"\xef\xbb\xbf\r\n <?PHP\t//ABCDEF01\tx", true},
        {"<?php // 1a2b\n", false},  // a blank before the digits
        {"<?//abcd rest", true},
        {"<?php //123\n", false},        // three digits
        {"<?php //1a2b3c4d5\n", false},  // nine digits
        {"<?php //1a2bz\n", false},
        {"<?php //", false},
        {"<?php echo 'hello';\n", false},
        {"<?php /* encoded with IonCube */", true},
        {"data __HALT_COMPILER(); rest", true},
        {"x @Zend y", true},
        {"sg_load('...')", true},
        {"phar::mapPhar();", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_binary(std::span<const char>(c.header.data(), c.header.size())), c.binary) << c.header;
}

// The process id in the folder name keeps test processes that run side by side apart. Tests within
// one process share the name, so TearDown removes the folder after each.
struct UploadType : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("ftp-type-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    int open_with(const std::string& name, const std::string& content) {
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // file before open() below. The caller owns the returned descriptor.
        std::ofstream(dir / name, std::ios::binary) << content;
        return ::open((dir / name).c_str(), O_RDONLY);
    }
};

TEST_F(UploadType, SniffsTextNamesAndLeavesTheFileAtItsStart) {
    // In late.txt the NUL sits at offset 16,384, the first byte past the sniffed part. In cut.txt
    // the two-byte character starts at offset 16,383, so only its lead byte is sniffed. Both stay
    // Ascii, while the NUL at offset 100 in notes.txt makes it Image.
    struct Case {
        const char* name;
        std::string content;
        FtpTransferType expected;
    } cases[] = {
        {"index.PHP", "<?php echo 'hi';\n", FtpTransferType::Ascii},
        {"index.php", "<?php //1a2b\nencoded", FtpTransferType::Image},
        {"notes.txt", std::string(100, 'a') + '\0', FtpTransferType::Image},
        // only the first 16 KiB count
        {"late.txt", std::string(16'384, 'a') + '\0', FtpTransferType::Ascii},
        {"cut.txt", std::string(16'383, 'a') + "\xc3\xa9", FtpTransferType::Ascii},
        {"empty.txt", "", FtpTransferType::Ascii},
    };
    for (const auto& c : cases) {
        const int fd = open_with(c.name, c.content);
        auto type = choose_upload_transfer_type(FtpTransferMode::Auto, c.name, fd);
        ASSERT_TRUE(type) << c.name << ": " << type.error().text;
        EXPECT_EQ(*type, c.expected) << c.name;
        // Seeking by 0 from the current position only reports it. Anything but 0 would mean that
        // an upload from this descriptor loses the bytes already sniffed.
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << c.name;
        ::close(fd);
    }
}

TEST_F(UploadType, ExplicitModesAndBinaryNamesNeverReadTheFile) {
    // -1 is no file at all: any read would fail
    EXPECT_EQ(choose_upload_transfer_type(FtpTransferMode::Image, "a.txt", -1).value(), FtpTransferType::Image);
    EXPECT_EQ(choose_upload_transfer_type(FtpTransferMode::Ascii, "a.bin", -1).value(), FtpTransferType::Ascii);
    // Auto needs no read here either, because a name that is not text settles the type alone.
    EXPECT_EQ(choose_upload_transfer_type(FtpTransferMode::Auto, "archive.phar", -1).value(), FtpTransferType::Image);

    // A folder opens for reading but read() on it fails with EISDIR, which gives a read error that
    // does not depend on permissions.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    auto failed = choose_upload_transfer_type(FtpTransferMode::Auto, "a.txt", folder);
    ::close(folder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Failed to inspect local file header: Is a directory");
    // A local read error must stay distinct from a dropped connection.
    EXPECT_FALSE(is_lost_connection(failed.error()));
}

// Decodes `wire` delivered in two chunks split at `cut`, then the end of the stream.
std::string decode_split(const std::string& wire, std::size_t cut) {
    // One decoder serves both parts, since a CR that ends the first part can only be judged by the
    // byte that opens the second.
    AsciiDecoder decoder;
    std::string out;
    for (const std::string& part : {wire.substr(0, cut), wire.substr(cut)}) {
        // One byte more than the part, because a CR held back from the previous part may come out
        // ahead of this part's own bytes.
        std::string room(part.size() + 1, '\0');
        room.resize(decoder.decode(part, room.data()));
        out += room;
    }
    // No LF can follow any more, so a CR still held is data, as at the end of "lone\rcr\r".
    if (decoder.pending_cr()) out += '\r';
    return out;
}

TEST(FtpAsciiLineEnds, CrlfOnTheWireLfOnDiskAtEveryChunkBoundary) {
    struct Case {
        std::string wire;
        std::string disk;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"lone\rcr\r", "lone\rcr\r"},
        {"cr\r\r\nlf", "cr\r\nlf"},
        {"bare\nlf\n", "bare\nlf\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut)
            EXPECT_EQ(decode_split(c.wire, cut), c.disk) << "cut at " << cut;

    // and back: a file whose own CRs survive a server that turns CRLF into LF
    const std::string disk = "a\nb\r\nc";
    // Twice the size covers the worst case, a text of nothing but LFs that each become two bytes.
    std::string wire(2 * disk.size(), '\0');
    wire.resize(ascii_encode(disk, wire.data()));
    // The encoder puts a CR before the LF even where one stands already, so the disk's "\r\n"
    // travels as "\r\r\n" and loses only the added CR on the way back.
    EXPECT_EQ(wire, "a\r\nb\r\r\nc");
    EXPECT_EQ(decode_split(wire, 3), disk);
}

}  // namespace
}  // namespace quillora
