// Whole remote files over SFTP against the peers' sshd: the in-memory limits, text and binary
// reads, saving, creating, and the streamed upload.
#include "core/remote_files.hpp"
#include "sftp/ops/files.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::run_task;

// Prepares files straight on the disk behind path(), then works on them through the SFTP commands,
// so a test can compare a reply with the disk and the disk with what a command wrote. This needs
// the server's folder to be reachable from this process under the same path.
class SftpFiles : public test::RemoteFixture {
protected:
    // A file of `size` bytes without writing them (the server reads zeros).
    void sized_file(const std::string& name, std::uintmax_t size) {
        // resize_file only works on an existing file, so an empty one is made and closed first.
        // Growing it then fills the new length with zeros.
        std::ofstream(path(name)).close();
        fs::resize_file(path(name), size);
        give_to_user(path(name));
    }

    // Both read commands take the same single argument, so a test can send one file through either
    // and compare their limits.
    CommandReply read(const char* command, const std::string& name) { return remote(command, {{"path", path(name)}}); }

    // How many numbers a byte-list reply holds, without building a JSON tree of millions.
    static std::size_t byte_count(const std::string& reply_json) {
        // An empty list has no comma and would otherwise count as one number. For the rest, commas
        // plus one is the count: "[0,0,0]" has two commas and gives 3.
        if (reply_json == "[]") return 0;
        return static_cast<std::size_t>(std::count(reply_json.begin(), reply_json.end(), ',')) + 1;
    }
};

TEST_F(SftpFiles, InMemoryLimitsHoldToTheByte) {
    // Each limit gets a pair of files, one exactly at it and one a single byte over, so an
    // off-by-one in either direction fails.
    sized_file("binary-at", kBinaryReadLimit);
    sized_file("binary-over", kBinaryReadLimit + 1);
    sized_file("text-at", kTextReadLimit);
    sized_file("text-over", kTextReadLimit + 1);

    auto at = read("sftp_read_file_binary", "binary-at");
    ASSERT_TRUE(at.ok) << at.error;
    EXPECT_EQ(byte_count(at.json), kBinaryReadLimit);
    auto over = read("sftp_read_file_binary", "binary-over");
    EXPECT_EQ(over.error, "File exceeds 25 MB in-memory limit");

    auto text_at = read("sftp_read_file_text", "text-at");
    ASSERT_TRUE(text_at.ok) << text_at.error;
    // JSON escapes each zero byte as several characters, so the raw reply is far longer than the
    // file; only the parsed string has the file's length.
    EXPECT_EQ(json::parse(text_at.json).as_string().size(), kTextReadLimit);
    auto text_over = read("sftp_read_file_text", "text-over");
    EXPECT_EQ(text_over.error, "File exceeds 10 MB text editor limit");
    // The text limit is the text command's own: the same file reads as bytes.
    EXPECT_TRUE(read("sftp_read_file_binary", "text-over").ok);
}

TEST_F(SftpFiles, BinaryReadAnswersTheBytes) {
    std::string all;
    // Makes 300 * 256 = 76,800 bytes that hold each byte value. Each round starts one higher than
    // the last (round 1 runs 1, 2, ... 255, 0), so a block put back 256 bytes off changes its
    // values and is noticed.
    for (int round = 0; round < 300; ++round)  // past one READ's length
        for (int b = 0; b < 256; ++b) all += static_cast<char>((b + round) & 0xFF);
    write_file("bytes.bin", all);
    auto reply = read("sftp_read_file_binary", "bytes.bin");
    ASSERT_TRUE(reply.ok) << reply.error;
    auto numbers = json::parse(reply.json).as_array();
    ASSERT_EQ(numbers.size(), all.size());
    // Where char is signed, byte 0xFF would compare as -1 against 255 without the cast. ASSERT
    // stops at the first difference instead of reporting thousands.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(numbers[i].to_number<int>(), static_cast<unsigned char>(all[i])) << "byte " << i;

    write_file("empty", "");
    EXPECT_EQ(read("sftp_read_file_binary", "empty").json, "[]");
    auto missing = read("sftp_read_file_binary", "none");
    EXPECT_EQ(missing.error, "Failed to open remote file '" + path("none") + "': No such file");
}

TEST_F(SftpFiles, TextEditedAndSavedRoundTrips) {
    write_file("notes.txt", "first line\nsecond line, a longer one\n");
    auto opened = read("sftp_read_file_text", "notes.txt");
    ASSERT_TRUE(opened.ok) << opened.error;
    std::string text(json::parse(opened.json).as_string());
    EXPECT_EQ(text, "first line\nsecond line, a longer one\n");

    // Mixes two-, three- and four-byte UTF-8 characters. It is 36 bytes against the old 37, so a
    // save that did not truncate would leave one stale newline at the end.
    const std::string edited = "first line\nzweite Zeile: \xC3\xA4\xE2\x82\xAC \xF0\x9F\x98\x80\n";
    auto saved = remote("sftp_write_file_text", {{"path", path("notes.txt")}, {"content", edited}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.json, "null");
    EXPECT_EQ(read_local(path("notes.txt")), edited);  // shorter than before: nothing of the old text is left
    EXPECT_EQ(json::parse(read("sftp_read_file_text", "notes.txt").json).as_string(), edited);

    // Large enough for many WRITEs in flight.
    std::string large;
    // The numbered lines differ from each other, so blocks written at the wrong offset or lost
    // show up in the comparison.
    for (int i = 0; large.size() < 3'000'000; ++i) large += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(remote("sftp_write_file_text", {{"path", path("new.txt")}, {"content", large}}).ok);
    EXPECT_EQ(read_local(path("new.txt")), large);

    // Empty content must still open and truncate: the three million bytes saved just before have
    // to go.
    ASSERT_TRUE(remote("sftp_write_file_text", {{"path", path("new.txt")}, {"content", ""}}).ok);
    EXPECT_EQ(fs::file_size(path("new.txt")), 0u);

    // Saving does not make missing parent folders, unlike the streamed upload tested below.
    auto nowhere = remote("sftp_write_file_text", {{"path", path("no/such/x.txt")}, {"content", "x"}});
    EXPECT_EQ(nowhere.error, "Failed to create/open remote file '" + path("no/such/x.txt") + "': No such file");
}

TEST_F(SftpFiles, InvalidUtf8BecomesReplacementCharacters) {
    // 0xE9 opens a three-byte UTF-8 sequence, but a space follows. Only the stray byte may be
    // replaced, by U+FFFD (EF BF BD); the space must survive.
    write_file("latin1.txt", "caf\xE9 ok");
    auto reply = read("sftp_read_file_text", "latin1.txt");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(json::parse(reply.json).as_string(), "caf\xEF\xBF\xBD ok");
}

TEST_F(SftpFiles, CreateNeverTouchesWhatExistsWithoutOverwrite) {
    write_file("kept.txt", "precious");
    fs::create_directory(path("folder"));
    give_to_user(path("folder"));
    fs::create_symlink("target-of-dangling", path("dangling"));
    give_to_user(path("dangling"));

    // With nullopt the "overwrite" key is left out altogether, which tests the command's default
    // apart from an explicit false.
    auto create = [&](const std::string& name, std::optional<bool> overwrite) {
        json::object args{{"path", path(name)}};
        if (overwrite) args["overwrite"] = *overwrite;
        return remote("sftp_create_remote_file", std::move(args));
    };
    for (const char* existing : {"kept.txt", "folder"}) {
        auto refused = create(existing, std::nullopt);
        EXPECT_EQ(refused.error, "File '" + path(existing) + "' already exists on remote server");
    }
    // Has to come before the overwriting create further down, which empties this same file.
    EXPECT_EQ(read_local(path("kept.txt")), "precious");

    // The existence check cannot see through a dangling link; the exclusive create refuses it
    // rather than creating the file the link points to.
    auto through_link = create("dangling", false);
    EXPECT_EQ(through_link.error, "File '" + path("dangling") + "' already exists on remote server");
    EXPECT_FALSE(fs::exists(path("target-of-dangling")));

    auto fresh = create("fresh.txt", std::nullopt);
    ASSERT_TRUE(fresh.ok) << fresh.error;
    EXPECT_TRUE(fs::is_regular_file(path("fresh.txt")));
    EXPECT_EQ(fs::file_size(path("fresh.txt")), 0u);

    auto emptied = create("kept.txt", true);
    ASSERT_TRUE(emptied.ok) << emptied.error;
    EXPECT_EQ(fs::file_size(path("kept.txt")), 0u);

    auto no_parent = create("none/x.txt", false);
    EXPECT_EQ(no_parent.error, "Failed to create remote file '" + path("none/x.txt") + "': No such file");
}

TEST_F(SftpFiles, UploadCreatesTheMissingParentFolder) {
    const fs::path local = dir_ / "upload.bin";
    std::string content;
    // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
    // values run through all 256 bytes before repeating.
    for (int i = 0; content.size() < 200'000; ++i) content += static_cast<char>(i * 7);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(local, std::ios::binary) << content;
    auto sftp = primary();
    ASSERT_TRUE(sftp);

    // Two levels, "new" and "deeper", are missing here, so making just the direct parent would not
    // be enough.
    auto uploaded = run_task(upload_local_file_to_remote(*sftp, local, path("new/deeper/a.bin")));
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(read_local(path("new/deeper/a.bin")), content);

    // Replaced whole by a shorter one.
    std::ofstream(local, std::ios::binary | std::ios::trunc) << "short";
    ASSERT_TRUE(run_task(upload_local_file_to_remote(*sftp, local, path("new/deeper/a.bin"))));
    EXPECT_EQ(read_local(path("new/deeper/a.bin")), "short");

    // The local open fails with the system's own wording, "No such file or directory", where the
    // server's errors read "No such file"; this shows which side refused.
    auto no_local = run_task(upload_local_file_to_remote(*sftp, dir_ / "none", path("x")));
    EXPECT_EQ(no_local.error(),
              "Failed to open local file '" + (dir_ / "none").string() + "': No such file or directory");

    // A parent the server will not make: the second open's failure says both.
    auto refused = run_task(upload_local_file_to_remote(*sftp, local, "/proc/forbidden/a.bin"));
    // The part in brackets is the first open's error, and the text after the last colon is from
    // the retry once making the parent was attempted. /proc is kernel-provided and takes no new
    // folders.
    EXPECT_EQ(refused.error(),
              "Failed to create remote file '/proc/forbidden/a.bin' (initial error: No such file): No such file");
}

}  // namespace
}  // namespace quillora
