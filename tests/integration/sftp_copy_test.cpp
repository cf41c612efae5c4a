// Copying and duplicating on the peers' sshd: trees keep their links and modes, duplicates are
// named by the rule and never land on an earlier copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

// Copies and duplicates files on an SSH server and checks the results directly on disk. SetUp
// opens one session, which copy() and duplicate() use unless a test passes copy() another id.
// Tests first write their files and hand them to the server's user, then call the command, then
// compare modes, link targets and contents. Failures are compared by text, which also shows the
// order of the checks: a bad path is refused before the session is looked up.
class SftpCopyTest : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        id_ = connect();
    }

    static unsigned mode_of(const fs::path& path) {
        // lstat describes a link itself and does not follow it. The mask 07777 keeps the
        // permission, setuid, setgid and sticky bits and drops the file type.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    CommandReply copy(const std::vector<std::string>& paths, const std::string& target, const std::string& id = "") {
        json::array list;
        for (const auto& p : paths) list.emplace_back(p);
        return call("sftp_copy_remote_paths", "{\"sessionId\":" + json_quote(id.empty() ? id_ : id) + ",\"paths\":" +
                                                  json::serialize(list) + ",\"targetDir\":" + json_quote(target) + "}");
    }

    // The new path, or "" after a failed expectation.
    std::string duplicate(const fs::path& path, const std::string& new_name_json = "") {
        // new_name_json is a raw piece of JSON that starts with its own comma, so a test can leave
        // newName out, send null or send text.
        auto reply =
            call("sftp_duplicate_remote_path",
                 "{\"sessionId\":" + json_quote(id_) + ",\"path\":" + json_quote(path.string()) + new_name_json + "}");
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }

    std::string id_;
};

TEST_F(SftpCopyTest, ACopiedTreeKeepsItsLinksModesAndContents) {
    fs::path source = remote() / "src";
    write_text(source / "private.txt", "secret");
    write_text(source / "run.sh", "#!/bin/sh\n");
    write_text(source / "sub/deep.txt", "deep");
    write_text(remote() / "it's.txt", "quote");
    fs::create_symlink("private.txt", source / "relative-link");
    // The target does not exist, so a copy that followed links would fail here instead of making a
    // link.
    fs::create_symlink(remote() / "nowhere", source / "dangling-link");
    ::chmod((source / "private.txt").c_str(), 0640);
    ::chmod((source / "run.sh").c_str(), 0755);
    ::chmod((source / "sub").c_str(), 0710);
    fs::create_directories(remote() / "target");
    give_to_server(remote());

    // Three forms in one request: a plain path, a path with blanks to be trimmed, and a blank
    // entry to be skipped. The target's trailing slash must not matter either.
    auto reply = copy({source.string(), " " + (remote() / "it's.txt").string() + " ", "  "},
                      (remote() / "target").string() + "/");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.json, "null");

    fs::path copied = remote() / "target/src";
    // The modes 0640 and 0710 differ from the 0644 and 0755 that a usual umask of 022 gives, so
    // equal modes show that they were carried over.
    for (const char* name : {"private.txt", "run.sh", "sub", "sub/deep.txt"})
        EXPECT_EQ(mode_of(copied / name), mode_of(source / name)) << name;
    EXPECT_EQ(read_text(copied / "sub/deep.txt"), "deep");
    EXPECT_EQ(read_text(remote() / "target/it's.txt"), "quote");
    ASSERT_TRUE(fs::is_symlink(copied / "relative-link"));
    // The link text stays as it was, so the copied link points to the private.txt beside it in the
    // copy.
    EXPECT_EQ(fs::read_symlink(copied / "relative-link"), "private.txt");
    ASSERT_TRUE(fs::is_symlink(copied / "dangling-link"));
    EXPECT_EQ(fs::read_symlink(copied / "dangling-link"), remote() / "nowhere");
}

TEST_F(SftpCopyTest, RefusalsAndCopiesThatDoNothing) {
    fs::create_directories(remote() / "a/b");
    give_to_server(remote());
    const std::string a = (remote() / "a").string();
    // The first path does not exist, yet the answer is about the second one: all paths are checked
    // before cp starts. The destination is the target plus the last name, here a/b + a.
    EXPECT_EQ(error_of(copy({(remote() / "ok").string(), a}, a + "/b")),
              "Cannot copy '" + a + "' into its own subdirectory '" + a + "/b/a'");
    // Refused before the session is looked up; an empty list answers null before anything.
    EXPECT_EQ(error_of(copy({a}, a, "nope")), "Cannot copy '" + a + "' into its own subdirectory '" + a + "/a'");
    EXPECT_TRUE(copy({}, "/x", "nope").ok);
    // A list of blanks alone is empty once cleaned, so nothing runs.
    EXPECT_TRUE(copy({" ", ""}, "/x").ok);
    EXPECT_EQ(error_of(copy({"/x"}, "/y", "nope")), "Session 'nope' not found");
    // Onto itself: cp's own message, trimmed, after the command's.
    std::string same = error_of(copy({a + "/b"}, a));
    EXPECT_TRUE(same.starts_with("Failed to copy remote files: cp: ")) << same;
    EXPECT_FALSE(same.ends_with("\n")) << same;
}

TEST_F(SftpCopyTest, DuplicatesAreNamedByTheRuleAndNeverReplaceAnEarlierCopy) {
    write_text(remote() / "a.tar.gz", "archive");
    write_text(remote() / "site/index.html", "index");
    write_text(remote() / ".bashrc", "rc");
    give_to_server(remote());
    const fs::path dir = remote();

    // Only the last suffix is split off, so the stem is "a.tar" and the mark goes before ".gz".
    EXPECT_EQ(duplicate(dir / "a.tar.gz"), (dir / "a.tar - Copy.gz").string());
    // The changed content makes an overwritten first copy visible further down.
    write_text(dir / "a.tar - Copy.gz", "first copy, changed");
    // The plain "- Copy" name is taken, so numbering starts at 2. A null newName behaves like
    // none.
    EXPECT_EQ(duplicate(dir / "a.tar.gz", ",\"newName\":null"), (dir / "a.tar - Copy (2).gz").string());
    EXPECT_EQ(read_text(dir / "a.tar - Copy.gz"), "first copy, changed");
    EXPECT_EQ(read_text(dir / "a.tar - Copy (2).gz"), "archive");

    // A second folder duplicate beside the first, not inside it.
    EXPECT_EQ(duplicate(dir / "site"), (dir / "site - Copy").string());
    EXPECT_EQ(duplicate(dir / "site"), (dir / "site - Copy (2)").string());
    // cp puts a folder inside an existing destination folder. The first copy must therefore still
    // hold index.html alone.
    EXPECT_EQ(count_entries(dir / "site - Copy"), 1u);
    EXPECT_EQ(read_text(dir / "site - Copy (2)/index.html"), "index");

    // The leading dot counts as the start of the suffix, leaving an empty stem, hence a name that
    // begins with a blank. A newName of blanks counts as none.
    EXPECT_EQ(duplicate(dir / ".bashrc", ",\"newName\":\"  \""), (dir / " - Copy.bashrc").string());
    EXPECT_EQ(duplicate(dir / ".bashrc", ",\"newName\":\" notes.txt \""), (dir / "notes.txt").string());
    // A chosen name that is taken gets a number too, but without the "- Copy" mark.
    EXPECT_EQ(duplicate(dir / ".bashrc", ",\"newName\":\"notes.txt\""), (dir / "notes (2).txt").string());
    EXPECT_EQ(read_text(dir / "notes (2).txt"), "rc");

    std::string missing = (dir / "missing").string();
    auto failed = call("sftp_duplicate_remote_path",
                       "{\"sessionId\":" + json_quote(id_) + ",\"path\":" + json_quote(missing) + "}");
    EXPECT_TRUE(error_of(failed).starts_with("Failed to duplicate remote path: cp: ")) << error_of(failed);
    EXPECT_EQ(error_of(call("sftp_duplicate_remote_path", "{\"sessionId\":\"nope\",\"path\":\"/x\"}")),
              "Session 'nope' not found");
}

}  // namespace
}  // namespace quillora::test
