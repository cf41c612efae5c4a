/*
 * Checks folder sizes and file checksums as the commands report them. The size tests build a tree
 * with files of known length and links, so the expected sum can be worked out by hand. The
 * checksum tests compare the answers with what md5sum and sha256sum print for the same files, so
 * both tools must be installed.
 */
#include <cstdio>
#include <memory>

#include "local_support.hpp"

namespace quillora::local_test {
namespace {

using SizeTest = LocalTest;

TEST_F(SizeTest, FolderSizeCountsFilesAndLinksButNeverWhatLinksLeadTo) {
    fs::create_directories(at("big"));
    // Far larger than the rest, so following the link to this folder would spoil the sum at once.
    write_file(at("big/huge"), std::string(100'000, 'h'));
    fs::create_directories(at("d/sub/deeper"));
    write_file(at("d/one"), std::string(10, 'x'));
    write_file(at("d/sub/two"), std::string(20, 'x'));
    write_file(at("d/sub/deeper/.hidden"), std::string(30, 'x'));
    fs::create_directory(at("empty"));
    const std::string link_target = at("big").string();
    fs::create_directory_symlink(link_target, at("d/sub/big-link"));
    fs::create_directory_symlink(at("d"), at("d-link"));

    // A link counts with its own size, which is the length of the path it stores: with a path of
    // 20 characters the sum is 60 + 20 = 80.
    const std::uint64_t expected = 10 + 20 + 30 + link_target.size();
    EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", at("d").string()}}).as_int64(),
              static_cast<std::int64_t>(expected));
    // A starting link is followed.
    EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", at("d-link").string()}}).as_int64(),
              static_cast<std::int64_t>(expected));
    EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", at("empty").string()}}).as_int64(), 0);
    EXPECT_EQ(ok("sftp_get_local_dir_size", {{"path", at("d/one").string()}}).as_int64(), 0);  // a file lists nothing
    // The blanks must come back in the message, as the path is quoted the way it was given.
    const std::string missing = " " + at("missing").string() + " ";
    EXPECT_EQ(error("sftp_get_local_dir_size", {{"path", missing}}), "Path '" + missing + "' does not exist");
}

using ChecksumTest = LocalTest;

std::string run_tool(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    // The tools print the digest, blanks and then the file name, so the text before the first
    // blank is the digest. Empty output stays empty.
    return out.substr(0, out.find(' '));
}

TEST_F(ChecksumTest, DigestsEqualTheSystemTools) {
    std::string data;
    // 200,000 bytes make three full pieces of 65,536 and a last one of 3,392, so a short final
    // piece is covered. The largest product, about 1.58 billion, still fits in an int.
    for (int i = 0; i < 200'000; ++i) data += static_cast<char>((i * 7919) & 0xFF);  // spans many 64 KiB pieces
    write_file(at("data.bin"), data);
    write_file(at("empty"), "");
    for (const char* name : {"data.bin", "empty"}) {
        const std::string path = at(name).string();
        const std::string md5 = run_tool("md5sum '" + path + "'");
        const std::string sha = run_tool("sha256sum '" + path + "'");
        // The lengths, 32 and 64 hex digits, stop the test here if a tool is missing or prints
        // something else.
        ASSERT_EQ(md5.size(), 32u);
        ASSERT_EQ(sha.size(), 64u);
        // "md5" in any letter case selects MD5. The other names tried, even "md5 " with a blank
        // and the empty one, give SHA-256 and no error.
        struct Case {
            const char* algorithm;
            const std::string& digest;
        } cases[] = {{"md5", md5},  {"MD5", md5},  {"mD5", md5}, {"sha256", sha},
                     {"sha1", sha}, {"md5 ", sha}, {"", sha}};
        for (const auto& c : cases)
            EXPECT_EQ(ok("sftp_calculate_local_checksum", {{"path", path}, {"algorithm", c.algorithm}}).as_string(),
                      c.digest)
                << name << " " << c.algorithm;
    }
}

TEST_F(ChecksumTest, MissingFoldersAndSpecialFiles) {
    const std::string missing = at("missing").string() + " ";
    EXPECT_EQ(error("sftp_calculate_local_checksum", {{"path", missing}, {"algorithm", "md5"}}),
              "File '" + missing + "' does not exist");
    // A folder can be opened but not read, so the error comes from the reading step and has its
    // wording.
    EXPECT_EQ(error("sftp_calculate_local_checksum", {{"path", home.string()}, {"algorithm", "md5"}}),
              "Failed to read file: Is a directory");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // Opening a fifo without a writer could block, and /dev/zero has no end, so both have to be
    // refused before any reading.
    for (std::string path : {at("fifo").string(), std::string("/dev/zero")})
        EXPECT_EQ(error("sftp_calculate_local_checksum", {{"path", path}, {"algorithm", "sha256"}}),
                  "Failed to open file: Not a regular file")
            << path;
}

}  // namespace
}  // namespace quillora::local_test
