// Remote archives on the peers' sshd: round trips of every format with awkward names, the
// server's own failure texts, a cut-off command, and the fallbacks of a server that lacks tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "platform/process.hpp"
#include "sftp/ops/archive.hpp"
#include "support/local_tools.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

// Packs and unpacks archives on an SSH server through the two archive commands and compares the
// unpacked tree with a snapshot of the source. SetUp builds a source folder of names that a shell
// or an archiver could misread, and expected_ keeps its content for the round trips. Most tests
// use the shared server through connect(), while the fallback test starts private servers whose
// PATH lacks chosen tools. text_of() folds a reply into one string, so success and failure are
// compared the same way. This helper runs a tool on the test's own side, for making or checking
// archives without the commands under test.
platform::ProcessExit run_here(std::vector<std::string> argv, std::optional<fs::path> folder = std::nullopt) {
    auto ran = platform::run_process({std::move(argv), std::move(folder)});
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : platform::ProcessExit{};
}

class SftpArchiveTest : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        write_text(remote() / "src/plain.txt", "plain\n");
        // The explicit length of 4 is needed because the data starts with a NUL byte, where a
        // plain C string would end at once.
        write_text(remote() / "src/dir with blank/inner.bin", std::string("\0\1\2\xff", 4));
        write_text(remote() / "src/it's", "quote");
        // Without care an archiver takes a leading dash for an option.
        write_text(remote() / "src/-dash", "dash");
        // If a shell expanded this name, it would create a file called pwned, which the round trip
        // test looks for.
        write_text(remote() / "src/$(touch pwned)", "dollar");
        // tar reads -C followed by a path as a change of folder, and "dir with blank" exists here,
        // so a misreading would succeed quietly instead of failing.
        write_text(remote() / "src/-Cdir with blank", "not a change of folder");
        // bsdtar takes an @ before a name as a request to copy the entries of that archive, and
        // plain.txt exists to be picked up by mistake.
        write_text(remote() / "src/@plain.txt", "not another archive");
        give_to_server(remote());
        // Taken before any archive is written into src, so it holds the source files alone.
        expected_ = tree_of(remote() / "src");
    }

    CommandReply compress(const std::string& id, const std::string& parent, const std::vector<std::string>& items,
                          const std::string& name) {
        json::array list;
        for (const auto& item : items) list.emplace_back(item);
        return call("sftp_compress_remote_archive",
                    json::serialize(json::object{
                        {"sessionId", id}, {"parentDir", parent}, {"items", list}, {"archiveName", name}}));
    }

    CommandReply extract(const std::string& id, const std::string& archive, const std::string& target) {
        // Wraps the text as a JSON value; the other overload also lets a test pass null.
        return extract(id, archive, json::value(target));
    }
    CommandReply extract(const std::string& id, const std::string& archive, const json::value& target) {
        json::object args{{"sessionId", id}, {"archivePath", archive}};
        // A null target leaves the key out of the request altogether instead of sending a JSON
        // null.
        if (!target.is_null()) args["targetDir"] = target;
        return call("sftp_extract_remote_archive", json::serialize(args));
    }

    // A success is expected to be a JSON string and is returned bare; a failure gets the prefix
    // "error: ", so one comparison checks both the outcome and its text.
    static std::string text_of(const CommandReply& reply) {
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "error: " + reply.error;
    }

    // Has to name each top-level entry that SetUp writes into src, since the unpacked tree is
    // compared with the whole of expected_. A file added there must be added here too.
    std::vector<std::string> all_items() const {
        return {"plain.txt", "dir with blank", "it's", "-dash", "$(touch pwned)", "-Cdir with blank", "@plain.txt"};
    }

    // A private sshd whose PATH holds only these tools.
    std::unique_ptr<PrivateSshd> server_with(const std::vector<std::string>& tools, const std::string& name) {
        // The case name and the process id keep the folders of different servers and of parallel
        // runs apart.
        tools_ = fs::temp_directory_path() / ("quillora-tools-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(tools_);
        fs::create_directories(tools_);
        // Mode 0755, so that a login user other than the one running the test can still search the
        // folder.
        fs::permissions(tools_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        // The links point at the real tools, so a tool left out of the list is simply not found
        // through PATH.
        for (const auto& tool : tools) fs::create_symlink("/usr/bin/" + tool, tools_ / tool);
        return std::make_unique<PrivateSshd>(std::vector<std::string>{"SetEnv PATH=" + tools_.string()}, name);
    }

    void TearDown() override {
        SshFixture::TearDown();
        if (!tools_.empty()) fs::remove_all(tools_);
    }

    std::map<std::string, std::string> expected_;
    fs::path tools_;
};

TEST_F(SftpArchiveTest, EveryFormatRoundTripsWithAwkwardNames) {
    const std::string id = connect();
    const std::string src = (remote() / "src").string();
    const std::string relative_src = remote().filename().string() + "/src";  // from the login folder
    // The suffix of name decides the format, in either case of letters. magic is the signature
    // expected at offset: a tar header holds "ustar" at byte 257, while the compressed formats and
    // zip start with theirs. The last case also wraps the parent folder in blanks, which must be
    // trimmed away.
    struct Case {
        std::string name;
        std::string parent;
        std::string magic;
        std::size_t offset;
    } cases[] = {
        {"a.zip", src, "PK\x03\x04", 0},
        {"b.tar.gz", src, "\x1f\x8b", 0},
        {"c.TGZ", relative_src, "\x1f\x8b", 0},
        {"d.tar.bz2", src, "BZh", 0},
        {"e.tbz2", src, "BZh", 0},
        {"f.tar.xz", src,
         "\xfd"
         "7zXZ",
         0},
        {"g.txz", src,
         "\xfd"
         "7zXZ",
         0},
        {"h.tar", src, "ustar", 257},
        {"-it's $(touch pwned) x.tar.gz", " " + src + " ", "\x1f\x8b", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(compress(id, c.parent, all_items(), c.name)),
                  "Archive '" + c.name + "' created successfully");
        const fs::path archive = remote() / "src" / c.name;
        const std::string bytes = read_text(archive);
        // Guards the substr below, which throws when the offset lies past the end. For h.tar the
        // file must be longer than 257 + 5 = 262 bytes.
        ASSERT_GT(bytes.size(), c.offset + c.magic.size()) << c.name;
        EXPECT_EQ(bytes.substr(c.offset, c.magic.size()), c.magic) << c.name;

        // The counter gives each case a fresh target, such as "out 1 it's", so files of an earlier
        // case cannot make a later one pass. The blank and the quote test the quoting of the
        // target path as well.
        const fs::path out = remote() / fmt::format("out {} it's", ++n);
        // The target is sent with a blank on both sides, yet the tree is looked for at the bare
        // path, so the command has to trim it.
        EXPECT_EQ(text_of(extract(id, archive.string(), fmt::format(" {} ", out.string()))),
                  "Archive extracted successfully");
        EXPECT_EQ(tree_of(out), expected_) << c.name;
        fs::remove(archive);
    }
    // An expanded $(touch pwned) would leave its file in the folder where the shell stood: src if
    // it had changed there first, otherwise the login folder. Both places are checked.
    EXPECT_FALSE(fs::exists(remote() / "src/pwned"));
    EXPECT_FALSE(fs::exists(fs::path(peer("SSH_HOME")) / "pwned"));
}

TEST_F(SftpArchiveTest, ExtractionDefaultsToTheArchivesFolderAndReads7z) {
    const std::string id = connect();
    // Packed locally with src as the working folder, so the entries are stored under bare relative
    // names.
    ASSERT_EQ(run_here({"7z", "a", "-bd", "-y", (remote() / "pack.7z").string(), "plain.txt", "dir with blank"},
                       remote() / "src")
                  .exit_code,
              0);
    fs::create_directories(remote() / "in");
    // The archive moves to a folder of its own, so files found beside it afterwards can only come
    // from the extraction.
    fs::rename(remote() / "pack.7z", remote() / "in/pack.7z");
    give_to_server(remote());
    // A target of blanks alone counts as no target, and the files land in the archive's folder.
    EXPECT_EQ(text_of(extract(id, (remote() / "in/pack.7z").string(), json::value("  "))),
              "Archive extracted successfully");
    EXPECT_EQ(read_text(remote() / "in/plain.txt"), "plain\n");
    EXPECT_EQ(read_text(remote() / "in/dir with blank/inner.bin"), std::string("\0\1\2\xff", 4));

    // A relative archive unpacks beside itself, relative to the login folder.
    ASSERT_EQ(text_of(compress(id, (remote() / "src").string(), {"it's"}, "-q.tgz")),
              "Archive '-q.tgz' created successfully");
    fs::rename(remote() / "src/-q.tgz", fs::path(peer("SSH_HOME")) / remote().filename() / "in/-q.tgz");
    // No targetDir is sent here. The archive name starts with a dash, so the path handed to the
    // tool must not turn into an option when the folder is split off.
    EXPECT_EQ(text_of(extract(id, remote().filename().string() + "/in/-q.tgz", json::value(nullptr))),
              "Archive extracted successfully");
    EXPECT_EQ(read_text(remote() / "in/it's"), "quote");
}

TEST_F(SftpArchiveTest, FailuresAnswerTheServersOwnWords) {
    const std::string id = connect();
    write_text(remote() / "bad.tar.gz", "not a gzip stream");
    give_to_server(remote());
    // Plain text under a .tar.gz name: the suffix picks gzip, which then rejects the stream. Only
    // the prefix and the word gzip are checked, because the rest of the wording belongs to the
    // server's tools.
    std::string bad = text_of(extract(id, (remote() / "bad.tar.gz").string(), (remote() / "bad-out").string()));
    EXPECT_TRUE(bad.starts_with("error: Archive extraction failed: ")) << bad;
    EXPECT_NE(bad.find("gzip"), std::string::npos) << bad;

    std::string lost = text_of(compress(id, (remote() / "src").string(), {"no such item"}, "x.tar"));
    EXPECT_TRUE(lost.starts_with("error: Archive compression failed: ")) << lost;
    EXPECT_NE(lost.find("no such item"), std::string::npos) << lost;

    EXPECT_EQ(text_of(compress(id, (remote() / "src").string(), {}, "x.tar")),
              "error: No items selected for compression");
    EXPECT_EQ(text_of(compress("abc", "/", {"a"}, "x.tar")), "error: Session 'abc' not found");
    EXPECT_EQ(text_of(extract("abc", "/a.zip", json::value(nullptr))), "error: Session 'abc' not found");

    auto ftp =
        call("ftp_connect", "{\"host\":" + json_quote(peer("FTP_HOST")) + ",\"port\":" + peer("FTP_PYFTPD_PORT") +
                                ",\"username\":" + json_quote(peer("FTP_PYFTPD_USER")) +
                                ",\"password\":" + json_quote(peer("FTP_PYFTPD_PASS")) + ",\"secure\":false}");
    ASSERT_TRUE(ftp.ok) << ftp.error;
    const std::string ftp_id(json::parse(ftp.json).as_string());
    // The item list is empty too, yet the answer is about the kind of session, so that check comes
    // before the one for an empty selection.
    EXPECT_EQ(text_of(compress(ftp_id, "/", {}, "x.tar")),
              "error: Remote archive compression requires an SSH/SFTP session");
    EXPECT_EQ(text_of(extract(ftp_id, "/a.zip", json::value(nullptr))),
              "error: Remote archive extraction requires an SSH/SFTP session");
}

TEST_F(SftpArchiveTest, ACommandStillRunningAtTheDeadlineTimesOut) {
    const std::string id = connect();
    const fs::path stuck = remote() / "stuck.tar";
    // Opening a FIFO for reading blocks until a writer comes, which gives a command that hangs
    // without using the processor.
    ASSERT_EQ(::mkfifo(stuck.c_str(), 0666), 0);
    give_to_server(remote());
    const auto saved = remote_archive_timings();
    // The limit is shared by the whole process, so it is put back right after the call. The
    // expected text still says 5 minutes because the wording does not follow the configured limit.
    remote_archive_timings().command_limit = std::chrono::milliseconds(700);
    // tar waits on the FIFO for ever.
    EXPECT_EQ(text_of(extract(id, stuck.string(), (remote() / "stuck-out").string())),
              "error: Archive extraction timed out after 5 minutes");
    remote_archive_timings() = saved;
    // Lets the waiting tar end.
    int fd = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once if no reader is left, instead of blocking the test.
    // If tar still waits, opening and closing the write end gives it an end of file.
    if (fd >= 0) ::close(fd);
}

TEST_F(SftpArchiveTest, AServerWithoutSomeToolsTakesTheFallbacks) {
    const std::vector<std::string> everything{"mkdir", "tar", "gzip",    "bzip2", "xz",
                                              "unzip", "zip", "python3", "bsdtar"};
    // Returns the full list minus the hidden tools, keeping the order.
    auto without = [&](std::initializer_list<std::string> hidden) {
        std::vector<std::string> kept;
        for (const auto& tool : everything)
            if (std::find(hidden.begin(), hidden.end(), tool) == hidden.end()) kept.push_back(tool);
        return kept;
    };
    // Each case hides what zip handling would want first: without zip, python3 and bsdtar remain;
    // without zip and python3, bsdtar remains; the last case hides unzip only. The suffixes .zip,
    // .ZIP and .Zip show that the format is chosen regardless of case.
    struct Case {
        std::string name;
        std::vector<std::string> tools;
        std::string archive_name;
    } cases[] = {
        {"no-zip", without({"zip"}), "no-zip.zip"},
        {"no-zip-no-python", without({"zip", "python3"}), "NO-ZIP-NO-PYTHON.ZIP"},
        {"no-unzip", without({"unzip"}), "no-unzip.Zip"},
    };
    for (const auto& c : cases) {
        auto server = server_with(c.tools, c.name);
        const std::string id = connect_private(*server);
        const std::string archive = (remote() / c.archive_name).string();
        // "../" is resolved against the parent folder src, so the archive lands in remote()
        // itself, where the path above expects it.
        EXPECT_EQ(text_of(compress(id, (remote() / "src").string(), all_items(), "../" + c.archive_name)),
                  "Archive '../" + c.archive_name + "' created successfully")
            << c.name;
        // Runs on the test's side with its normal PATH, so an archive written by a fallback is
        // judged by a real unzip and not by the tool that made it.
        platform::ProcessExit test = run_here({"unzip", "-t", archive});
        EXPECT_EQ(test.exit_code, 0) << c.name << ": " << test.out;

        const fs::path out = remote() / ("out-" + c.name);
        EXPECT_EQ(text_of(extract(id, archive, out.string())), "Archive extracted successfully") << c.name;
        EXPECT_EQ(tree_of(out), expected_) << c.name;
        server.reset();
    }
}

}  // namespace
}  // namespace quillora::test
