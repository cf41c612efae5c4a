// Local archives through the commands, with the real bsdtar: round trips of every format, the
// failure texts, and archives that try to write outside their target.
#include <cstdlib>
#include <map>

#include "local/archive.hpp"
#include "local_support.hpp"
#include "platform/process.hpp"
#include "support/local_tools.hpp"

namespace quillora::local_test {
namespace {

using test::tree_of;

// Runs the local archive commands with real programs and judges them by the files they leave.
// ArchiveTest builds a source tree full of awkward names, and the tests pack it, unpack it
// elsewhere and compare the trees. ScopedPath replaces PATH for the cases where the archiver is
// absent or a stub, and the last test unpacks archives whose members point outside the target.
// This helper starts the other tools those checks need; a failed start is recorded as a test
// failure and yields an empty result.
platform::ProcessExit run(std::vector<std::string> argv) {
    auto ran = platform::run_process({std::move(argv), std::nullopt});
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : platform::ProcessExit{};
}

// PATH for this test only: a folder of stub programs, or one with none.
class ScopedPath {
public:
    // The old value is copied into saved_ before the body runs, since setenv may invalidate the
    // pointer that getenv returned.
    explicit ScopedPath(const fs::path& folder) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", folder.c_str(), 1);
    }
    // Runs at the end of the scope, so PATH comes back even when a failed assertion leaves the
    // test early.
    ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// The script needs its execute permission to be started through PATH. Its interpreter is given by
// absolute path, so it starts even when PATH holds nothing but the stub folder.
void write_stub(const fs::path& path, const std::string& script) {
    write_file(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

struct ArchiveTest : LocalTest {
    void SetUp() override {
        LocalTest::SetUp();
        fs::create_directories(at("src/dir with blank/deeper"));
        write_file(at("src/plain.txt"), "plain\n");
        // The length is given because the content starts with a NUL; without it the string would
        // be empty.
        write_file(at("src/dir with blank/inner.bin"), std::string("\0\1\2\xff", 4));
        write_file(at("src/dir with blank/deeper/é.txt"), "accent");
        write_file(at("src/it's"), "quote");
        // The next names look like something else on a command line: an option, a shell
        // substitution, bsdtar's -C for changing folder and its @ for including another archive.
        // Each must be packed as a plain file of that name.
        write_file(at("src/-dash"), "dash");
        write_file(at("src/$(touch pwned)"), "dollar");
        write_file(at("src/-Cdir with blank"), "not a change of folder");
        write_file(at("src/@plain.txt"), "not another archive");
        // The target is relative, so the unpacked link points to the plain.txt beside it and not
        // back to the source tree.
        fs::create_symlink("plain.txt", at("src/link"));
    }

    // The archive is created inside src, the same folder its items come from.
    json::value compress(const std::string& name, const json::array& items) {
        return ok("sftp_compress_local_archive",
                  {{"parentDir", at("src").string()}, {"items", items}, {"archiveName", name}});
    }

    // Names only the top level of the tree; the files under "dir with blank" are packed along with
    // their folder.
    static json::array all_items() {
        return texts({"plain.txt", "dir with blank", "it's", "-dash", "$(touch pwned)", "link", "-Cdir with blank",
                      "@plain.txt"});
    }
};

TEST_F(ArchiveTest, EveryFormatRoundTripsAndIsWhatItsNameSays) {
    struct Case {
        std::string name;
        // The bytes that identify the format. The xz entries break the literal after \xfd, because
        // the 7 that follows is a hex digit and would be read as part of the escape.
        std::string magic;
        // Where those bytes start: 0 for the compressed formats and zip, but 257 for a plain tar,
        // whose "ustar" mark stands inside its first header block.
        std::size_t offset;
    } cases[] = {
        {"a.tar.gz", "\x1f\x8b", 0},
        {"b.tbz2", "BZh", 0},
        {"c.txz",
         "\xfd"
         "7zXZ",
         0},
        {"d.zip", "PK\x03\x04", 0},
        {"E.TGZ", "\x1f\x8b", 0},
        {"f.tar", "ustar", 257},
        {"Data.ZIP", "PK\x03\x04", 0},
        {"g.Tar.Bz2", "BZh", 0},
        {"h.tar.xz",
         "\xfd"
         "7zXZ",
         0},
    };
    // Taken before the loop, as each archive is then created inside src and would otherwise appear
    // in the expected tree.
    const auto expected = tree_of(at("src"));
    for (const auto& c : cases) {
        EXPECT_EQ(compress(c.name, all_items()).as_string(), "Archive '" + c.name + "' created successfully");
        const std::string archive = read_file(at("src/" + c.name));
        // Makes sure that the substr below stays inside the file, and stops the test if the
        // archive is too short.
        ASSERT_GT(archive.size(), c.offset + c.magic.size()) << c.name;
        EXPECT_EQ(archive.substr(c.offset, c.magic.size()), c.magic) << c.name;

        // A folder for each archive, so files unpacked from one format cannot stand in for files
        // missing from another.
        const fs::path out = at("out/" + c.name);
        EXPECT_EQ(ok("sftp_extract_local_archive",
                     {{"archivePath", at("src/" + c.name).string()}, {"targetDir", out.string()}})
                      .as_string(),
                  "Archive extracted successfully");
        EXPECT_EQ(tree_of(out), expected) << c.name;
        fs::remove(at("src/" + c.name));
    }
    // A file called pwned would mean that a shell had run the substitution in the item name
    // "$(touch pwned)".
    EXPECT_FALSE(fs::exists(at("src/pwned")));
    EXPECT_FALSE(fs::exists(at("out/pwned")));

    // bsdtar recognises a format by content when it reads, so unpacking alone would not show that
    // the name gave a zip. Here unzip confirms it as an independent reader.
    compress("check.Zip", all_items());
    platform::ProcessExit test = run({"unzip", "-t", at("src/check.Zip").string()});
    EXPECT_EQ(test.exit_code, 0) << test.out;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
}

TEST_F(ArchiveTest, TheModeOptionFollowsTheLowerCasedEnding) {
    using Options = std::vector<std::string>;
    const Options zip{"--format=zip", "-cf"};
    // Only the ending decides, and the dot belongs to it: ".zip" alone is a zip, "zip" is not, and
    // neither is "a.zip " with its blank at the end. Names that match no listed ending, such as
    // x.7z, x.gz or an empty name, get a plain tar.
    struct Case {
        const char* name;
        Options options;
    } cases[] = {
        {"Backup.TAR.GZ", {"-czf"}},
        {"x.Tbz2", {"-cjf"}},
        {"data.ZIP", zip},
        {"y.TXZ", {"-cJf"}},
        {"z.tar.bz2", {"-cjf"}},
        {"x.tar", {"-cf"}},
        {"x.7z", {"-cf"}},
        {"x.gz", {"-cf"}},
        {"abc", {"-cf"}},
        {"a.zip ", {"-cf"}},
        {".zip", zip},
        {"zip", {"-cf"}},
        {"", {"-cf"}},
    };
    for (const auto& c : cases) EXPECT_EQ(local::compress_mode_options(c.name), c.options) << c.name;
}

TEST_F(ArchiveTest, TargetsDefaultToTheArchivesFolderAndAreCreatedWhenMissing) {
    compress("pack.tgz", texts({"plain.txt"}));
    // Moved out of src so that the default target is a folder without a plain.txt; in src the file
    // would exist even if nothing had been unpacked.
    fs::rename(at("src/pack.tgz"), at("pack.tgz"));
    for (const json::value& target : {json::value(nullptr), json::value(""), json::value("  ")}) {
        // Removed before each round, so that the file read below can only come from this
        // extraction.
        fs::remove(at("plain.txt"));
        json::object args{{"archivePath", at("pack.tgz").string()}, {"targetDir", target}};
        EXPECT_EQ(ok("sftp_extract_local_archive", args).as_string(), "Archive extracted successfully");
        EXPECT_EQ(read_file(at("plain.txt")), "plain\n") << json::serialize(target);
    }
    // The same default once more, now with the targetDir key left out altogether.
    fs::remove(at("plain.txt"));
    EXPECT_EQ(ok("sftp_extract_local_archive", {{"archivePath", at("pack.tgz").string()}}).as_string(),
              "Archive extracted successfully");
    EXPECT_TRUE(fs::exists(at("plain.txt")));

    // Blanks around both paths are trimmed, and the missing folders of the target are created at
    // every level.
    ok("sftp_extract_local_archive", {{"archivePath", " " + at("pack.tgz").string() + " "},
                                      {"targetDir", " " + at("new/nested/target").string() + " "}});
    EXPECT_EQ(read_file(at("new/nested/target/plain.txt")), "plain\n");

    // A name with a blank after ".zip" is a plain tar, made under exactly that name.
    EXPECT_EQ(compress("blank.zip ", texts({"plain.txt"})).as_string(), "Archive 'blank.zip ' created successfully");
    EXPECT_EQ(read_file(at("src/blank.zip ")).substr(257, 5), "ustar");
}

TEST_F(ArchiveTest, FailuresAnswerTheirTexts) {
    const std::string missing = at("missing.tar").string();
    EXPECT_EQ(error("sftp_extract_local_archive", {{"archivePath", missing}, {"targetDir", at("never").string()}}),
              "Archive file not found: " + missing);
    // The archive is looked for before the target is created, so a wrong path leaves no empty
    // folder behind.
    EXPECT_FALSE(fs::exists(at("never")));

    // The folder is missing too, so this text shows that an empty item list is refused before the
    // folder is checked.
    EXPECT_EQ(error("sftp_compress_local_archive",
                    {{"parentDir", at("nowhere").string()}, {"items", json::array()}, {"archiveName", "x.zip"}}),
              "No items selected for compression");
    EXPECT_EQ(error("sftp_compress_local_archive",
                    {{"parentDir", at("nowhere").string()}, {"items", texts({"a"})}, {"archiveName", "x.zip"}}),
              "Directory not found: " + at("nowhere").string());

    // The file exists and so passes the command's own check; the failure has to come from bsdtar.
    write_file(at("broken.tar.gz"), "not an archive at all");
    std::string broken = error("sftp_extract_local_archive", {{"archivePath", at("broken.tar.gz").string()}});
    EXPECT_TRUE(broken.starts_with("Local extraction failed: ")) << broken;
    EXPECT_GT(broken.size(), std::string("Local extraction failed: ").size()) << "bsdtar's own complaint follows";

    std::string lost =
        error("sftp_compress_local_archive",
              {{"parentDir", at("src").string()}, {"items", texts({"no such item"})}, {"archiveName", "x.tar"}});
    EXPECT_TRUE(lost.starts_with("Local compression failed: ")) << lost;
    // The name of the lost item can only reach the reply through the complaint of bsdtar, which is
    // appended to the fixed text.
    EXPECT_NE(lost.find("no such item"), std::string::npos) << lost;
}

TEST_F(ArchiveTest, AMissingOrSilentArchiverIsReported) {
    write_file(at("any.tar"), "");
    fs::create_directory(at("bin"));
    {
        // The folder is still empty, so the archiver cannot be found. The inner block ends this
        // PATH before the stub is written and the next one is set.
        ScopedPath empty(at("bin"));
        EXPECT_EQ(error("sftp_extract_local_archive", {{"archivePath", at("any.tar").string()}}),
                  "Failed to run tar command: No such file or directory");
        EXPECT_EQ(error("sftp_compress_local_archive",
                        {{"parentDir", at("src").string()}, {"items", texts({"plain.txt"})}, {"archiveName", "x.tar"}}),
                  "Failed to run tar command: No such file or directory");
    }
    // The stub writes to stdout only and exits with 1. The replies below end after their prefix,
    // which shows that output on stdout is not used as the cause.
    write_stub(at("bin/bsdtar"), "echo on stdout; exit 1");
    ScopedPath stubs(at("bin"));
    EXPECT_EQ(error("sftp_extract_local_archive", {{"archivePath", at("any.tar").string()}}),
              "Local extraction failed: ");
    EXPECT_EQ(error("sftp_compress_local_archive",
                    {{"parentDir", at("src").string()}, {"items", texts({"plain.txt"})}, {"archiveName", "x.tar"}}),
              "Local compression failed: ");
    // A parent that is a file passes the existence test, and the start then fails.
    EXPECT_EQ(error("sftp_compress_local_archive",
                    {{"parentDir", at("any.tar").string()}, {"items", texts({"a"})}, {"archiveName", "x.tar"}}),
              "Failed to run tar command: Not a directory");
}

TEST_F(ArchiveTest, AnArchiveNeverWritesOutsideItsTarget) {
    fs::create_directory(at("outside"));
    // Builds four members: "../x" climbs out of the target, "/abs/x" is absolute, "l" is a link to
    // the outside folder and "l/evil" would be written through that link. A zip has no link type,
    // so the script marks the entry as made on Unix (3) and puts the link mode 0o120777 into the
    // upper 16 bits of its attributes.
    const std::string maker = R"(
import io, sys, tarfile, zipfile
kind, out, outside = sys.argv[1:4]
members = [('../x', b'up'), ('/abs/x', b'absolute'), ('l', None), ('l/evil', b'through the link')]
if kind == 'tar':
    with tarfile.open(out, 'w') as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.linkname = tarfile.SYMTYPE, outside
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
else:
    with zipfile.ZipFile(out, 'w') as z:
        for name, data in members:
            info = zipfile.ZipInfo(name)
            if data is None:
                info.create_system, info.external_attr = 3, 0o120777 << 16
                z.writestr(info, outside)
            else:
                z.writestr(info, data)
)";
    for (const std::string kind : {"tar", "zip"}) {
        const fs::path archive = at("evil." + kind);
        // Stops here if Python could not build the archive, since the checks below would pass on a
        // target that was never written to.
        ASSERT_EQ(run({"python3", "-c", maker, kind, archive.string(), at("outside").string()}).exit_code, 0);
        const fs::path target = at("target-" + kind);
        // bsdtar refuses the members it will not write, and says so.
        CommandReply reply =
            call("sftp_extract_local_archive", {{"archivePath", archive.string()}, {"targetDir", target.string()}});
        // Refusing a member makes the whole command fail, so the caller learns that the archive
        // was not unpacked in full.
        EXPECT_FALSE(reply.ok) << kind;
        EXPECT_TRUE(fs::is_empty(at("outside"))) << kind;
        // From target-tar or target-zip, "../x" leads to this path in the test folder.
        EXPECT_FALSE(fs::exists(at("x"))) << kind;
        EXPECT_FALSE(fs::exists("/abs/x")) << kind;
        // Looks at the content and not the name, so the data of "l/evil" is found wherever in the
        // target it may have landed.
        for (const auto& [relative, content] : tree_of(target))
            EXPECT_NE(content, "through the link") << kind << " " << relative;
    }
}

}  // namespace
}  // namespace quillora::local_test
