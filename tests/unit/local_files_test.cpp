/*
 * Checks reading and saving local files as text and as bytes. Text must be valid UTF-8 and comes
 * back unchanged, byte reads have a size limit, and things that are not regular files are refused
 * before they can block. Saves are judged by the content, mode, links and folder listing they
 * leave. The last fixture mounts a small full file system to show that a failed save leaves the
 * old document intact.
 */
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "local_support.hpp"

namespace quillora::local_test {
namespace {

using FilesTest = LocalTest;

// 25 * 1024 * 1024 bytes; a file of exactly this size is still read, and one byte more is refused.
constexpr std::size_t kLimit = 26'214'400;

TEST_F(FilesTest, TextReadsAreStrictUtf8) {
    // Accepted text keeps its line ends and its byte order mark. The refused rows are a lone
    // Latin-1 byte, "/" encoded in two bytes, the surrogate U+D800, and a three-byte sequence cut
    // after two.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;  // nullopt: refused
    } cases[] = {
        {"empty", "", ""},
        {"utf8", "h\xC3\xA9llo\r\n", "h\xC3\xA9llo\r\n"},
        {"bom", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"latin1", "caf\xE9", std::nullopt},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"surrogate", "\xED\xA0\x80", std::nullopt},
        {"truncated", "\xE2\x82", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(at(c.name), c.bytes);
        // Uses the plain reply because the rows differ in whether the call succeeds.
        CommandReply reply = call("sftp_read_local_file_text", {{"path", at(c.name).string()}});
        if (c.text) {
            ASSERT_TRUE(reply.ok) << c.name << ": " << reply.error;
            EXPECT_EQ(json::parse(reply.json).as_string(), *c.text) << c.name;
        } else {
            EXPECT_EQ(reply.error, "Failed to read local file: stream did not contain valid UTF-8") << c.name;
        }
    }
    EXPECT_EQ(error("sftp_read_local_file_text", {{"path", at("missing").string()}}),
              "Failed to read local file: No such file or directory");
}

TEST_F(FilesTest, ByteReadsStopAtTheLimit) {
    write_file(at("empty"), "");
    EXPECT_EQ(call("sftp_read_local_file_binary", {{"path", at("empty").string()}}).json, "[]");

    // The explicit length is needed: built from a C string, the value would end at the leading
    // zero byte.
    write_file(at("small"), std::string("\x00\xFF\x7F", 3));
    EXPECT_EQ(call("sftp_read_local_file_binary", {{"path", at("small").string()}}).json, "[0,255,127]");

    write_file(at("limit"), std::string(kLimit, 'A'));
    CommandReply full = call("sftp_read_local_file_binary", {{"path", at("limit").string()}});
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.json.size(), 3 * kLimit + 1);  // "[" + "65," per byte with the last "," a "]"
    EXPECT_TRUE(full.json.starts_with("[65,65,"));
    EXPECT_TRUE(full.json.ends_with(",65]"));
    // Drops the reply of about 79 MB before the next large file is built.
    full = {};

    write_file(at("over"), std::string(kLimit + 1, 'A'));
    EXPECT_EQ(error("sftp_read_local_file_binary", {{"path", at("over").string()}}),
              "File exceeds 25 MB in-memory limit");
    EXPECT_EQ(error("sftp_read_local_file_binary", {{"path", at("missing").string()}}),
              "Failed to open local file: No such file or directory");
}

TEST_F(FilesTest, FifosSocketsAndDevicesAreRefusedInsteadOfHanging) {
    // Opening a FIFO for reading waits for a writer, and /dev/zero has no end, so the file type
    // must be checked before an ordinary open and read.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the size keeps the final zero of the zeroed address. bind then
    // creates the socket file.
    std::strncpy(address.sun_path, at("sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (std::string path : {at("fifo").string(), at("sock").string(), std::string("/dev/zero")}) {
        EXPECT_EQ(error("sftp_read_local_file_text", {{"path", path}}), "Failed to read local file: Not a regular file")
            << path;
        EXPECT_EQ(error("sftp_read_local_file_binary", {{"path", path}}),
                  "Failed to open local file: Not a regular file")
            << path;
    }
    // Opening a FIFO for writing would likewise wait, here for a reader.
    EXPECT_EQ(error("sftp_write_local_file_text", {{"path", at("fifo").string()}, {"content", "x"}}),
              "Failed to write local file: Not a regular file");
    ::close(sock);
}

TEST_F(FilesTest, SavesReplaceTheWholeFileAndKeepItsModeAndLinks) {
    // The old text is longer than the new one, so a save without truncation would leave a tail
    // behind.
    write_file(at("f.txt"), "old and longer content");
    ::chmod(at("f.txt").c_str(), 0640);
    ok("sftp_write_local_file_text", {{"path", at("f.txt").string()}, {"content", "new\r\n\xC3\xA9"}});
    EXPECT_EQ(read_file(at("f.txt")), "new\r\n\xC3\xA9");
    EXPECT_EQ(fs::status(at("f.txt")).permissions(), fs::perms(0640));

    ok("sftp_write_local_file_text", {{"path", at("f.txt").string()}, {"content", ""}});
    EXPECT_EQ(fs::file_size(at("f.txt")), 0u);

    // Through a link: the linked file changes, the link stays a link.
    fs::create_symlink("f.txt", at("link"));
    // The link holds the relative name f.txt, which resolves from the link's own folder.
    ok("sftp_write_local_file_text", {{"path", at("link").string()}, {"content", "via link"}});
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(read_file(at("f.txt")), "via link");

    // A second name of the same file sees the save.
    fs::create_hard_link(at("f.txt"), at("hard"));
    // Renaming a new file over "hard" would split the two names and leave f.txt with the old text,
    // so the save must reach the shared inode.
    ok("sftp_write_local_file_text", {{"path", at("hard").string()}, {"content", "both"}});
    EXPECT_EQ(read_file(at("f.txt")), "both");

    // A new file, and no temporary files left beside the saved ones.
    ok("sftp_write_local_file_text", {{"path", at("new.txt").string()}, {"content", "fresh"}});
    EXPECT_EQ(read_file(at("new.txt")), "fresh");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
    // The exact set catches a leftover under whatever name; "home" is the fixture's home folder.
    EXPECT_EQ(names, (std::set<std::string>{"f.txt", "hard", "home", "link", "new.txt"}));

    // Saving does not create missing parents, unlike the command that creates an empty file.
    EXPECT_EQ(error("sftp_write_local_file_text", {{"path", at("no/such/folder/x").string()}, {"content", "x"}}),
              "Failed to write local file: No such file or directory");
    EXPECT_FALSE(fs::exists(at("no")));
    EXPECT_EQ(error("sftp_write_local_file_text", {{"path", home.string()}, {"content", "x"}}),
              "Failed to write local file: Is a directory");
}

TEST_F(FilesTest, TildePathsReachTheHomeFolder) {
    ok("sftp_write_local_file_text", {{"path", "~/note.txt"}, {"content", "hi"}});
    EXPECT_EQ(read_file(home / "note.txt"), "hi");
    // Outer spaces are trimmed before the tilde is expanded; in the other order "  ~/" would not
    // be recognised.
    EXPECT_EQ(ok("sftp_read_local_file_text", {{"path", "  ~/note.txt "}}).as_string(), "hi");
}

// A small tmpfs filled to the last byte: the save cannot complete and the old file must survive.
struct FullDiskTest : FilesTest {
    fs::path mount_point;
    void SetUp() override {
        FilesTest::SetUp();
        mount_point = at("tmpfs");
        fs::create_directory(mount_point);
        // Mounting needs privileges, so without them the test is skipped. GoogleTest still runs
        // TearDown after a skip in SetUp, where umount2 then fails and its result is ignored.
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
    }
    void TearDown() override {
        ::umount2(mount_point.c_str(), MNT_DETACH);
        // The unmount comes first because a folder cannot be removed while something is mounted on
        // it. MNT_DETACH works even if a file there is still open.
        FilesTest::TearDown();
    }
};

TEST_F(FullDiskTest, AFailedSaveKeepsTheOldContent) {
    const fs::path file = mount_point / "doc.txt";
    write_file(file, "the old content");
    {
        std::ofstream filler(mount_point / "filler", std::ios::binary);
        std::string block(4096, 'z');
        // Flushing after each block makes a full disk show up in the loop condition instead of
        // staying in the stream's buffer. The loop ends at the first write that fails.
        while (filler.write(block.data(), block.size()) && filler.flush()) {}
    }
    // 128 KiB fits within the 256 KiB size but not beside the filler, so the save runs out of
    // space. Truncating doc.txt first would already have destroyed the old text.
    const std::string big(128 * 1024, 'n');
    EXPECT_EQ(error("sftp_write_local_file_text", {{"path", file.string()}, {"content", big}}),
              "Failed to write local file: No space left on device");
    EXPECT_EQ(read_file(file), "the old content");
    // A temporary file from the failed save must be gone too, or it would go on taking up space on
    // the full disk.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(mount_point)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"doc.txt", "filler"}));
}

}  // namespace
}  // namespace quillora::local_test
