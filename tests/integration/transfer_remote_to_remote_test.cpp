// Remote-to-remote transfers through the command, against the peers: two sessions on the peers'
// sshd (whose home is on this machine's disk, so both ends are compared directly), one session
// copying inside itself, an SFTP-only account, a destination that fills up, and pyftpdlib for the
// relay through a local temporary file.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include "support/ftp_fake_server.hpp"
#include "support/private_temp_folder.hpp"
#include "support/ssh_fixture.hpp"
#include "support/tcp_relay.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::peer;
using test::read_text;

// Sizes below are multiples of this plus an odd remainder, such as 5 * kMiB + 333 = 5243213, so
// that a copy working in round blocks also has to carry a short last one.
constexpr std::uint64_t kMiB = 1024 * 1024;
// The same text is expected twice after a cancel: as the command's error and as the error in the
// last progress event.
constexpr const char* kCancelled = "Transfer cancelled by user";

// Fills the string eight bytes at a time from a generator with a fixed seed, so a failing run can
// be repeated with the same content. The last copy is cut to what is left: for 5 * kMiB + 333
// bytes it takes 5 bytes, not 8. A size of 0 skips the loop and gives an empty string.
std::string random_bytes(std::uint64_t size, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; i += 8) {
        const auto word = random();
        std::memcpy(out.data() + i, &word, std::min<std::uint64_t>(8, size - i));
    }
    return out;
}

// Lists by name prefix what relays have left in this process's own temporary folder. A folder that
// cannot be opened sets `ec` and yields an empty list instead of throwing. The relay tests expect
// the list to be empty after success and after failure alike.
std::vector<std::string> relay_leftovers() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(testing::use_private_temp_folder(), ec))
        if (entry.path().filename().string().starts_with("quillora_r2r_")) found.push_back(entry.path().string());
    return found;
}

// Compares without printing megabytes of bytes.
::testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
    const std::string got = read_text(path);
    if (got == expected) return ::testing::AssertionSuccess();
    // The scan stops at the end of the shorter string, so a cut-off file reports its own length as
    // the first difference: 1000 correct bytes of an expected 4000 give 1000.
    std::size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
    return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes, expected " << expected.size()
                                         << ", first difference at " << first;
}

// Tests follow one pattern: put a source on disk, run the command through r2r(), then compare the
// destination on disk and the recorded progress events. Passing a_ for both ends takes the
// one-session path, where the server can copy by itself; a_ with b_ forces the bytes through this
// process even though both sessions reach the same server.
class RemoteToRemote : public test::SshFixture {
protected:
    void SetUp() override {
        // The relay's temporary files are looked for in a folder of this process alone.
        testing::use_private_temp_folder();
        SshFixture::SetUp();
        a_ = connect();
        b_ = connect();
    }

    // The error code overload keeps a failed removal from throwing, so the base class still gets
    // to clean up after itself.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(ftp_disk(""), ec);
        SshFixture::TearDown();
    }

    // Filled by position in the tests, so the order of the members matters: the first five are
    // plain strings, and two swapped by mistake would still compile. The two optional members come
    // last so that a test can stop after `dest`.
    struct Transfer {
        std::string src_id, dest_id, transfer, src, dest;
        std::optional<std::string> conflict = std::nullopt;
        std::optional<std::uint64_t> size = std::nullopt;
    };

    CommandReply r2r(const Transfer& t) {
        json::object args{{"srcSessionId", t.src_id},
                          {"destSessionId", t.dest_id},
                          {"transferId", t.transfer},
                          {"srcPath", t.src},
                          {"destPath", t.dest}};
        // An unset option is left out of the arguments altogether rather than sent as null, so the
        // command sees a call in which the caller said nothing about conflicts or size.
        if (t.conflict) args["conflictAction"] = *t.conflict;
        if (t.size) args["fileSize"] = *t.size;
        return call("sftp_transfer_remote_to_remote", json::serialize(args));
    }

    // Progress goes to a channel named after the transfer, so each copy whose events are checked
    // needs a transfer ID of its own within the test; a repeated ID would mix the events of two
    // copies and break the checks on their number and on the first and last.
    std::vector<json::object> events(const std::string& transfer) const {
        std::vector<json::object> out;
        for (const auto& p : app_.payloads("sftp:progress:" + transfer)) out.push_back(json::parse(p).as_object());
        return out;
    }

    // A missing key or a number that does not fit, such as a negative one, throws and so fails the
    // test instead of passing for 0.
    static std::uint64_t u64(const json::object& e, const char* key) { return e.at(key).to_number<std::uint64_t>(); }

    // A file on the server, owned by the SSH user.
    fs::path put(const std::string& name, const std::string& bytes) {
        const auto at = remote() / name;
        test::write_text(at, bytes);
        // Ownership is handed over after the write and for the whole folder, not just the file: a
        // name such as "dir/F.bin" brings a folder with it, and the copies must be able to create
        // new entries beside their source.
        give_to_server(remote());
        return at;
    }

    // The FTP peer (pyftpdlib, plain): this test's folder on disk and as the server names it.
    fs::path ftp_disk(const std::string& rel) const {
        // The process ID keeps runs that share the FTP server apart. ftp_path() must build the
        // same folder name: in process 4711, "up/y.bin" is <root>/r2r-4711/up/y.bin here and
        // /r2r-4711/up/y.bin to the server.
        return fs::path(peer("FTP_PYFTPD_ROOT")) / ("r2r-" + std::to_string(::getpid())) / rel;
    }
    std::string ftp_path(const std::string& rel) const { return "/r2r-" + std::to_string(::getpid()) + "/" + rel; }
    // Each call opens a further session, which is how a test gets two on one server. The reply is
    // a JSON string and has to be parsed to lose its quotes. ASSERT macros need a function
    // returning void, so a failure is recorded with EXPECT and an empty ID returned for the caller
    // to check.
    std::string connect_ftp() {
        json::object args{{"host", "127.0.0.1"},
                          {"port", std::stoi(peer("FTP_PYFTPD_PORT"))},
                          {"username", peer("FTP_PYFTPD_USER")},
                          {"password", peer("FTP_PYFTPD_PASS")},
                          {"secure", false}};
        auto reply = call("ftp_connect", json::serialize(args));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }

    // A scripted FTP server that misbehaves on purpose.
    std::string connect_fake(const testing::FakeFtpServer& fake) {
        json::object args{
            {"host", "127.0.0.1"}, {"port", fake.port()}, {"username", "u"}, {"password", "p"}, {"secure", false}};
        auto reply = call("ftp_connect", json::serialize(args));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }

    // The event sequence of a copy that streamed `size` bytes from `offset`: the first event at 0
    // of the given size, counts that never go back, a last complete event of the whole file.
    void expect_streamed_events(const std::string& transfer, const std::string& name, std::uint64_t size,
                                std::optional<std::uint64_t> given) {
        auto seen = events(transfer);
        // Guards front() and back() below. ASSERT leaves only this helper, so the calling test
        // goes on after a failure here.
        ASSERT_GE(seen.size(), 2u);
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& e = seen[i];
            EXPECT_EQ(e.at("transfer_id").as_string(), transfer);
            EXPECT_EQ(e.at("file_name").as_string(), name);
            EXPECT_EQ(e.at("direction").as_string(), "upload");
            EXPECT_TRUE(e.at("error").is_null());
            // Completion must be flagged on the last event and on none before it; `i + 1` avoids
            // subtracting from an unsigned size.
            EXPECT_EQ(e.at("is_complete").as_bool(), i + 1 == seen.size()) << i;
            EXPECT_GE(u64(e, "bytes_transferred"), last);
            last = u64(e, "bytes_transferred");
            // Between the first and last events the total is the given size or, when none was
            // given, the count so far. An unsized copy of 5243213 bytes thus reports 0 of 0, then
            // n of n for growing n, and at last 5243213 of 5243213.
            if (i > 0 && i + 1 < seen.size()) {
                EXPECT_EQ(u64(e, "total_bytes"), given ? *given : u64(e, "bytes_transferred")) << i;
            }
        }
        EXPECT_EQ(u64(seen.front(), "bytes_transferred"), 0u);
        EXPECT_EQ(u64(seen.front(), "total_bytes"), given.value_or(0));
        EXPECT_EQ(u64(seen.front(), "speed_bytes_per_sec"), 0u);
        EXPECT_EQ(u64(seen.back(), "bytes_transferred"), size);
        EXPECT_EQ(u64(seen.back(), "total_bytes"), size);
    }

    // Exactly the first event and one last complete event with `bytes` of `bytes`.
    void expect_two_events(const std::string& transfer, std::uint64_t first_total, std::uint64_t bytes) {
        auto seen = events(transfer);
        ASSERT_EQ(seen.size(), 2u) << transfer;
        EXPECT_FALSE(seen[0].at("is_complete").as_bool());
        EXPECT_EQ(u64(seen[0], "bytes_transferred"), 0u);
        // The first total is what the caller knew beforehand, so it may differ from the last one:
        // a relay started without a size reports 0 of 0 and then the real size twice.
        EXPECT_EQ(u64(seen[0], "total_bytes"), first_total);
        EXPECT_TRUE(seen[1].at("is_complete").as_bool());
        EXPECT_EQ(u64(seen[1], "bytes_transferred"), bytes);
        EXPECT_EQ(u64(seen[1], "total_bytes"), bytes);
        EXPECT_TRUE(seen[1].at("error").is_null());
    }

    std::string a_, b_;
};

// Covers a size given in advance, a size left out, and a file without content, with the bytes
// passing from one session to another. The log line is checked too, since its fields have to name
// this very transfer.
TEST_F(RemoteToRemote, StreamedCopyBetweenTwoSessionsArrivesWholeIntoNewFolders) {
    const std::tuple<const char*, std::uint64_t, bool> cases[] = {
        {"sized", 5 * kMiB, true}, {"unsized", 5 * kMiB + 333, false}, {"empty", 0, true}};
    for (auto [name, size, give_size] : cases) {
        SCOPED_TRACE(name);
        const std::string bytes = random_bytes(size, static_cast<std::uint32_t>(size));
        const auto src = put(std::string(name) + ".bin", bytes);
        // None of the three folders below "made" and its own parent exist for the first case, and
        // one has blanks in its name, so the copy has to create the whole chain before it can open
        // the file.
        const auto dest = remote() / "made" / name / "on the way" / "copy.bin";
        std::optional<std::uint64_t> given;
        if (give_size) given = size;
        const std::string transfer = std::string("stream-") + name;
        auto reply = r2r({a_, b_, transfer, src.string(), dest.string(), std::nullopt, given});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, "null");
        EXPECT_TRUE(holds(dest, bytes));
        expect_streamed_events(transfer, src.filename().string(), size, given);
        // Without content there is nothing to report in between, so the general check of at least
        // two events is tightened to exactly two.
        if (size == 0) {
            EXPECT_EQ(events(transfer).size(), 2u);
        }
        // The transfer ID is part of the text, so a count of 1 belongs to this case alone. An
        // action that was left out is logged as None.
        EXPECT_EQ(log_count("Command sftp_transfer_remote_to_remote: src_session='" + a_ + "', dest_session='" + b_ +
                            "', transfer_id='" + transfer + "', src='" + src.string() + "' -> dest='" + dest.string() +
                            "', conflict=None"),
                  1u);
    }
}

// Resuming goes by length, not content. The prefixes here deliberately differ from the source, so
// a copy that started again from 0 would produce the plain source and be caught, as would one that
// compared or repaired the prefix.
TEST_F(RemoteToRemote, ResumeAppendsToAPartialDestinationAndLeavesACompleteOneAlone) {
    constexpr std::uint64_t size = 3 * kMiB + 12'345;
    const std::string bytes = random_bytes(size, 11);
    const auto src = put("whole.bin", bytes);
    // This prefix has 1048653 bytes and the source 3158073, so resuming has to append the last
    // 2109420 bytes of the source and leave the foreign ones in front of them.
    const std::string stranger = random_bytes(kMiB + 77, 12);  // a prefix that is not the source's

    // Two sessions, and one session, which never copies by the server when resuming: either way
    // the prefix stays as it is and only the rest is appended.
    for (const auto& [label, dest_id] : {std::pair{"two sessions", b_}, std::pair{"one session", a_}}) {
        SCOPED_TRACE(label);
        const auto dest = put(std::string("part-") + label, stranger);
        auto reply = r2r({a_, dest_id, std::string("resume-") + label, src.string(), dest.string(), "resume", size});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(holds(dest, stranger + bytes.substr(stranger.size())));
        auto seen = events(std::string("resume-") + label);
        ASSERT_GE(seen.size(), 2u);
        // The final count includes the prefix that was already there: it is the size of the whole
        // file, not the number of bytes appended in this run.
        EXPECT_EQ(u64(seen.back(), "bytes_transferred"), size);
        EXPECT_TRUE(seen.back().at("is_complete").as_bool());
    }

    // As large as the given size: untouched, the first event and the completion only.
    const std::string other = random_bytes(size, 13);
    const auto complete = put("complete.bin", other);
    ASSERT_TRUE(r2r({a_, b_, "resume-complete", src.string(), complete.string(), "resume", size}).ok);
    EXPECT_TRUE(holds(complete, other));
    expect_two_events("resume-complete", size, size);

    // Nothing there yet: a fresh copy.
    const auto fresh = remote() / "fresh.bin";
    ASSERT_TRUE(r2r({a_, b_, "resume-fresh", src.string(), fresh.string(), "resume", std::nullopt}).ok);
    EXPECT_TRUE(holds(fresh, bytes));
}

// The cancel is triggered from inside the progress events rather than by a timer, which ties it to
// the state of the copy. The test then resumes from what was left, and that works only if the
// partial file is a true prefix of the source.
TEST_F(RemoteToRemote, CancelMidwayReportsTheBytesSoFarAndKeepsAPrefixToResume) {
    // The source session crosses a link with latency, so the copy is still running when the
    // user sees its first count.
    test::TcpRelay slow(std::chrono::milliseconds(20));
    ASSERT_NE(slow.port(), 0);
    const std::string slow_id = connect_port(slow.port());
    ASSERT_FALSE(slow_id.empty());
    constexpr std::uint64_t size = 24 * kMiB;
    const std::string bytes = random_bytes(size, 21);
    const auto src = put("big.bin", bytes);
    const auto dest = remote() / "partial.bin";
    // Waits for a count above 0, because the first event reports 0 and a cancel there could leave
    // no partial file to examine. Completed events are ignored, so the callback does not answer
    // the closing event with another cancel.
    app_.on_event([this](const testing::RecordedEvent& e) {
        if (e.event != "sftp:progress:cut") return;
        auto progress = json::parse(e.payload_json).as_object();
        if (u64(progress, "bytes_transferred") > 0 && !progress.at("is_complete").as_bool())
            state_.cancel_transfer("cut");
    });
    auto reply = r2r({slow_id, b_, "cut", src.string(), dest.string(), std::nullopt, size});
    // The callback is taken off once the command has returned, before the resumed transfer sends
    // events of its own.
    app_.on_event({});
    EXPECT_EQ(reply.error, kCancelled);
    auto seen = events("cut");
    ASSERT_FALSE(seen.empty());
    const auto& last = seen.back();
    // A cancelled copy also closes with `is_complete` set; what tells it from a success is the
    // error text. The total stays at the given size although fewer bytes arrived.
    EXPECT_TRUE(last.at("is_complete").as_bool());
    EXPECT_EQ(last.at("error").as_string(), kCancelled);
    EXPECT_EQ(u64(last, "total_bytes"), size);
    EXPECT_EQ(u64(last, "speed_bytes_per_sec"), 0u);
    // The count is exactly what the destination holds: a prefix of the source.
    const std::string partial = read_text(dest);
    EXPECT_EQ(u64(last, "bytes_transferred"), partial.size());
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), size);
    EXPECT_EQ(partial, bytes.substr(0, partial.size()));

    ASSERT_TRUE(r2r({slow_id, b_, "cut-resumed", src.string(), dest.string(), "resume", size}).ok);
    EXPECT_TRUE(holds(dest, bytes));
}

// With one session at both ends the server runs cp itself, so this process sees no bytes pass and
// can report only a start and an end. Mode and modification time have to survive, and both are set
// to values that a newly written file would not get by chance.
TEST_F(RemoteToRemote, ServerSideCopyKeepsModeAndTimeAndSendsTwoEvents) {
    for (const auto& given : {std::optional<std::uint64_t>(4000), std::optional<std::uint64_t>()}) {
        const std::string tag = given ? "sized" : "unsized";
        SCOPED_TRACE(tag);
        const std::string bytes = random_bytes(4000, 31);
        // The blanks and the apostrophe matter because the paths end up in a command run on the
        // server: an unescaped apostrophe would end the quoting early. The destination's folders
        // repeat the trial.
        const auto src = put("it's a name " + tag + ".txt", bytes);
        ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
        // Access and modification time are both set to a fixed moment in the past, so a copy
        // stamped with the current time cannot match.
        struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
        const auto dest = remote() / ("new folder " + tag) / "it's deeper" / "the copy.txt";
        const std::string transfer = "server-" + tag;
        auto reply = r2r({a_, a_, transfer, src.string(), dest.string(), std::nullopt, given});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(holds(dest, bytes));
        struct stat copied {};
        ASSERT_EQ(::stat(dest.c_str(), &copied), 0);
        // The mask drops the file type from st_mode and keeps the permission bits together with
        // setuid, setgid and sticky.
        EXPECT_EQ(copied.st_mode & 07777, 0640u);
        EXPECT_EQ(copied.st_mtim.tv_sec, 1'600'000'000);
        // The completion repeats the given size instead of measuring the file: 4000 gives 0 of
        // 4000 and then 4000 of 4000, while no size gives 0 of 0 twice, although 4000 bytes were
        // copied.
        expect_two_events(transfer, given.value_or(0), given.value_or(0));
    }
}

// Two attempts fail here one after the other. The failure of cp goes to the log only, and the
// caller gets the error of the streamed copy that follows, which cannot open the source either.
TEST_F(RemoteToRemote, AFailingServerCopyLogsWhyAndTheStreamedCopyAnswers) {
    const auto missing = remote() / "not here.txt";
    auto reply = r2r({a_, a_, "server-missing", missing.string(), (remote() / "x.txt").string()});
    EXPECT_TRUE(reply.error.starts_with("Failed to open source remote file '" + missing.string() + "': "))
        << reply.error;
    // The two counts check one message in overlapping halves that meet at the quoted path. The
    // wording between them is cp's own, so the test depends on the server's cp answering in
    // English.
    EXPECT_EQ(log_count("Server-side copy failed (Exited(1)): cp: cannot stat '" + missing.string()), 1u);
    EXPECT_EQ(log_count("'" + missing.string() + "': No such file or directory. Falling back to streaming copy."), 1u);
    EXPECT_FALSE(fs::exists(remote() / "x.txt"));
}

// The refusal must come before the destination is opened for writing, since opening it would empty
// the very file that is to be read. Each row reaches one file by a different pair of sessions or
// spellings, over SFTP and over FTP.
TEST_F(RemoteToRemote, TheSameFileIsRefusedBeforeAnythingRunsAndStaysWhole) {
    const std::string ftp = connect_ftp();
    const std::string bytes = random_bytes(200'000, 41);
    const auto src = put("self.bin", bytes);
    test::write_text(ftp_disk("self.bin"), bytes);
    // Turns a path like /a/self.bin into one with two blanks in front, backslashes for slashes and
    // a tab behind. The command cleans paths before using them, so the comparison has to be made
    // on the cleaned form.
    std::string spelled_otherwise = "  " + src.string() + "\t";
    std::replace(spelled_otherwise.begin(), spelled_otherwise.end(), '/', '\\');
    // The peers' sshd behind a second address: the same server by its host key.
    test::TcpRelay relay(std::chrono::milliseconds(0));
    ASSERT_NE(relay.port(), 0);
    const std::string relayed = connect_port(relay.port());
    ASSERT_FALSE(relayed.empty());
    struct Case {
        const char* label;
        std::string from_id, to_id, from, to;
        std::optional<std::string> conflict;
    };
    const Case cases[] = {
        {"overwrite", a_, a_, src.string(), src.string(), std::nullopt},
        {"resume", a_, a_, src.string(), src.string(), "resume"},
        {"spelled otherwise", a_, a_, spelled_otherwise, src.string(), "overwrite"},
        {"two sessions of one account", a_, b_, src.string(), src.string(), std::nullopt},
        {"one server through two addresses", a_, relayed, src.string(), src.string(), std::nullopt},
        {"ftp", ftp, ftp, ftp_path("self.bin"), ftp_path("self.bin"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string transfer = std::string("self-") + c.label;
        auto reply = r2r({c.from_id, c.to_id, transfer, c.from, c.to, c.conflict, bytes.size()});
        EXPECT_EQ(reply.error, "Source and destination are the same file");
        // Not even the first event at 0 may be sent, which shows that the refusal precedes the
        // start of the transfer.
        EXPECT_TRUE(events(transfer).empty());
    }
    EXPECT_TRUE(holds(src, bytes));
    EXPECT_TRUE(holds(ftp_disk("self.bin"), bytes));
}

// The source under another name of its own: spelled with "." or "//", reached through a linked
// folder, or a second hard link. On one session the server's cp sees through the hard link and
// must not lead to the streamed copy, which would empty the file before it reads it.
TEST_F(RemoteToRemote, TheSourceUnderAnotherNameIsTheSameFileAndStaysWhole) {
    const std::string bytes = random_bytes(300'000, 43);
    const auto src = put("dir/F.bin", bytes);
    fs::create_directory_symlink(remote() / "dir", remote() / "linked");
    fs::create_hard_link(src, remote() / "dir" / "H.bin");
    // The folder is handed over again because the two links were made after put() had done so.
    give_to_server(remote());
    const std::string dir = (remote() / "dir").string();
    struct Case {
        const char* label;
        std::string dest;
        bool two_sessions_too;  // a second hard link is only seen by the server's cp
    };
    const Case cases[] = {
        {"dot", dir + "/./F.bin", true},
        {"double slash", dir + "//F.bin", true},
        {"linked folder", (remote() / "linked" / "F.bin").string(), true},
        {"hard link", dir + "/H.bin", false},
    };
    for (const auto& c : cases) {
        for (const auto& [sessions, dest_id] : {std::pair{"one session", a_}, std::pair{"two sessions", b_}}) {
            if (dest_id == b_ && !c.two_sessions_too) continue;
            SCOPED_TRACE(std::string(c.label) + ", " + sessions);
            const std::string transfer = std::string("alias-") + c.label + "-" + sessions;
            auto reply = r2r({a_, dest_id, transfer, src.string(), c.dest, std::nullopt, bytes.size()});
            EXPECT_EQ(reply.error, "Source and destination are the same file");
            // ASSERT rather than EXPECT: the rows share one source, so once it is damaged the
            // later ones would say nothing.
            ASSERT_TRUE(holds(src, bytes));
        }
    }
    // A new file beside the source, named through the linked folder, is an ordinary copy.
    const auto beside = remote() / "linked" / "G.bin";
    // linked/G.bin resolves to dir/G.bin, in the same folder as the source but under a different
    // name. This guards against a comparison that stops at the resolved folder and would refuse an
    // ordinary copy.
    for (const auto& [sessions, dest_id] : {std::pair{"one session", a_}, std::pair{"two sessions", b_}}) {
        SCOPED_TRACE(sessions);
        auto reply = r2r({a_, dest_id, std::string("beside-") + sessions, src.string(), beside.string()});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(holds(remote() / "dir" / "G.bin", bytes));
        // Removed so that the second round also writes a new file instead of replacing the first
        // round's copy.
        fs::remove(remote() / "dir" / "G.bin");
    }
    EXPECT_TRUE(holds(src, bytes));
}

// A skip counts as success, not as an error: the reply is null and the usual two events are sent.
// Any spelling other than the exact word falls through to an ordinary copy that overwrites.
TEST_F(RemoteToRemote, SkipKeepsAnExistingDestinationAndOnlyTheExactWordSkips) {
    const std::string ftp = connect_ftp();
    const std::string bytes = random_bytes(10'000, 51);
    const auto src = put("a.txt", bytes);
    const auto kept = put("kept.txt", "already there");
    test::write_text(ftp_disk("kept.txt"), "already there");
    // The last row names a source session that does not exist and still succeeds: the existing
    // destination settles a skip before the source session is needed.
    const std::tuple<const char*, std::string, std::string, std::string> skips[] = {
        {"sftp", a_, b_, kept.string()},
        {"same session", a_, a_, kept.string()},
        {"ftp", a_, ftp, ftp_path("kept.txt")},
        {"no source session", "no-such-session", b_, kept.string()},
    };
    for (const auto& [label, from, to, dest] : skips) {
        SCOPED_TRACE(label);
        const std::string transfer = std::string("skip-") + label;
        auto reply = r2r({from, to, transfer, src.string(), dest, "skip", bytes.size()});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, "null");
        // The completion claims the full 10000 bytes although none were moved and the file at the
        // destination still has its 13.
        expect_two_events(transfer, bytes.size(), bytes.size());
    }
    EXPECT_TRUE(holds(kept, "already there"));
    EXPECT_TRUE(holds(ftp_disk("kept.txt"), "already there"));

    const char* spellings[] = {"Skip", " skip", "skip "};
    for (std::size_t i = 0; i < std::size(spellings); ++i) {
        SCOPED_TRACE(spellings[i]);
        const auto dest = put("over-" + std::to_string(i), "old");
        ASSERT_TRUE(r2r({a_, b_, "noskip-" + std::to_string(i), src.string(), dest.string(), spellings[i]}).ok);
        EXPECT_TRUE(holds(dest, bytes));
    }

    // A source spelled with blanks and backslashes is cleaned, and named by its last part.
    std::string windows = "  " + src.string() + " ";
    std::replace(windows.begin(), windows.end(), '/', '\\');
    ASSERT_TRUE(r2r({a_, b_, "cleaned", windows, (remote() / "cleaned.txt").string()}).ok);
    EXPECT_TRUE(holds(remote() / "cleaned.txt", bytes));
    // The name in the events comes from the cleaned path: without the cleaning, the backslashes
    // would leave no last part to take and the blank would stay at its end.
    for (const auto& e : events("cleaned")) EXPECT_EQ(e.at("file_name").as_string(), "a.txt");
}

TEST_F(RemoteToRemote, UnknownSessionsAreNamedByTheStrategy) {
    const auto src = put("s.txt", "s");
    // The third row is the counterpart of the skip with an unknown source: a skip has to look at
    // the destination, so an unknown destination session is an error even then. The rows can share
    // one transfer ID because their events are not read.
    const std::tuple<std::string, std::string, std::optional<std::string>, std::string> cases[] = {
        {"gone", b_, std::nullopt, "Source session 'gone' not found"},
        {a_, "gone", std::nullopt, "Destination session 'gone' not found"},
        {a_, "gone", "skip", "Destination session 'gone' not found"},
    };
    for (const auto& [from, to, conflict, expected] : cases) {
        EXPECT_EQ(r2r({from, to, "unknown", src.string(), (remote() / "d.txt").string(), conflict}).error, expected);
    }
}

// One session at both ends would normally leave the copy to the server's cp, but this account
// allows no commands. The bytes have to pass through this process instead, so the events are
// checked as those of a streamed copy.
TEST_F(RemoteToRemote, AnSftpOnlyAccountCopiesInsideOneSessionByStreaming) {
    test::PrivateSshd server(test::kSftpOnlyAccount, "r2r-sftp-only");
    const std::string id = connect_private(server);
    ASSERT_FALSE(id.empty());
    const std::string bytes = random_bytes(3 * kMiB, 61);
    const auto src = put("only.bin", bytes);
    const auto dest = remote() / "inside" / "only-copy.bin";
    auto reply = r2r({id, id, "sftp-only", src.string(), dest.string(), std::nullopt, bytes.size()});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(holds(dest, bytes));
    expect_streamed_events("sftp-only", "only.bin", bytes.size(), bytes.size());
}

TEST_F(RemoteToRemote, AFullDestinationIsAWriteErrorNotASuccess) {
    const auto small = remote() / "small disk";
    fs::create_directories(small);
    // Mounting needs privileges that a test run may lack, hence the skip instead of a failure. The
    // limit of 1 MiB against a source of 3 MiB makes the writes run out of room partway.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
    // Has to follow the mount: the new file system's root hides the folder below it, along with
    // any owner that folder was given.
    give_to_server(small);
    {
        // A server started now sees the small disk in its own mount namespace.
        test::PrivateSshd server({}, "r2r-full");
        const std::string full = connect_private(server);
        const auto src = put("big.bin", random_bytes(3 * kMiB, 71));
        auto reply = r2r({a_, full, "full", src.string(), (small / "big.bin").string(), std::nullopt, 3 * kMiB});
        EXPECT_TRUE(reply.error.starts_with("Write error to destination remote file: ")) << reply.error;
        // The session is closed while its server still runs. The block then ends the server before
        // the disk is detached, because the server's own mount namespace holds the small disk as
        // well.
        call("ssh_disconnect", "{\"sessionId\":" + json_quote(full) + "}");
    }
    ::umount2(small.c_str(), MNT_DETACH);
}

// With FTP on either side the file is first downloaded to a local temporary file and uploaded from
// there. The rows cover each pairing, with the content compared on disk and the temporary folder
// checked after every one.
TEST_F(RemoteToRemote, RelaysWithAnFtpSideThroughATemporaryFileThatIsRemoved) {
    const std::string ftp = connect_ftp();
    const std::string other_ftp = connect_ftp();
    ASSERT_FALSE(ftp.empty());
    ASSERT_FALSE(other_ftp.empty());
    const std::string bytes = random_bytes(kMiB + 3, 81);
    // Larger than the share one session of the destination takes at a time, and no multiple of it.
    const std::string large = random_bytes(40 * kMiB + 5, 82);
    const auto sftp_src = put("relay.bin", bytes);
    test::write_text(ftp_disk("relay.bin"), bytes);
    test::write_text(ftp_disk("large.bin"), large);
    test::write_text(ftp_disk("empty.bin"), "");
    // Material for the resume row. Towards FTP a resume does not append, so these 19 bytes must be
    // gone afterwards, where a streamed copy would have kept them in front.
    test::write_text(ftp_disk("partial.bin"), "a stranger's prefix");
    const std::string empty;
    struct Case {
        const char* label;
        std::string from, src, to, dest;
        fs::path lands;  // the destination on disk
        std::optional<std::string> conflict;
        // A reference, so the 40 MiB string is not copied into the rows. The strings must outlive
        // the table, which is why even the empty one has a name.
        const std::string& content;
    };
    const Case cases[] = {
        {"ftp to sftp", ftp, ftp_path("relay.bin"), b_, (remote() / "from ftp" / "deep" / "x.bin").string(),
         remote() / "from ftp" / "deep" / "x.bin", std::nullopt, bytes},
        {"ftp to sftp, large", ftp, ftp_path("large.bin"), b_, (remote() / "large.bin").string(),
         remote() / "large.bin", std::nullopt, large},
        {"ftp to sftp, empty", ftp, ftp_path("empty.bin"), b_, (remote() / "empty.bin").string(),
         remote() / "empty.bin", std::nullopt, empty},
        {"sftp to ftp", a_, sftp_src.string(), ftp, ftp_path("up/y.bin"), ftp_disk("up/y.bin"), std::nullopt, bytes},
        {"ftp to ftp", ftp, ftp_path("relay.bin"), ftp, ftp_path("copy/z.bin"), ftp_disk("copy/z.bin"), std::nullopt,
         bytes},
        {"ftp to another ftp session", ftp, ftp_path("large.bin"), other_ftp, ftp_path("copy/w.bin"),
         ftp_disk("copy/w.bin"), std::nullopt, large},
        {"resume copies whole", a_, sftp_src.string(), ftp, ftp_path("partial.bin"), ftp_disk("partial.bin"), "resume",
         bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string transfer = std::string("relay-") + c.label;
        auto reply = r2r({c.from, c.to, transfer, c.src, c.dest, c.conflict, std::nullopt});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(holds(c.lands, c.content));
        // No size is passed in these rows, so the first total is 0 and the size appears only in
        // the completion. Relays send no counts in between, whatever the length of the file.
        expect_two_events(transfer, 0, c.content.size());
        EXPECT_TRUE(relay_leftovers().empty());
    }

    // The source comes down before the destination is looked for; the download is discarded.
    EXPECT_EQ(r2r({ftp, "gone", "relay-gone", ftp_path("relay.bin"), "/x.bin"}).error,
              "Destination session 'gone' not found");
    // One event means that the start was announced but no completion followed; the failure reaches
    // the caller only through the reply.
    EXPECT_EQ(events("relay-gone").size(), 1u);
    EXPECT_EQ(r2r({"gone", ftp, "relay-no-source", "/x.bin", ftp_path("x.bin")}).error,
              "Source session 'gone' not found");
    auto missing = r2r({ftp, b_, "relay-missing", ftp_path("not-here.bin"), (remote() / "m.bin").string()});
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(fs::exists(remote() / "m.bin"));
    EXPECT_TRUE(relay_leftovers().empty());
}

// A relay whose download fails: nothing at the destination passes for a copy. Towards a new file
// the upload follows the download, so a failure midway has already begun the destination: it is
// removed. An older copy is replaced only once the whole file came, so it stays. A failure before
// any byte came leaves the destination as it was. A download that starts over after a lost
// connection is uploaded whole again.
TEST_F(RemoteToRemote, ARelayWhoseDownloadFailsLeavesNothingThatLooksWhole) {
    const std::string content = random_bytes(6 * kMiB + 1, 91);
    const std::string prefix = content.substr(0, 4 * kMiB);
    constexpr auto kHold = std::chrono::milliseconds(400);  // the upload takes the prefix meanwhile
    // Atomic because the hook may run on a thread of the fake server rather than on the test's
    // own.
    std::atomic<bool> restarted = false;
    // The hook is handed to the constructor and needs the server it belongs to, so it goes through
    // this pointer. It is set right after construction and before connect_fake(), so no command
    // can reach the hook while it is still null.
    testing::FakeFtpServer* server = nullptr;
    testing::FakeFtpServer fake(
        {.files = {{"/data/cut.bin", content}, {"/data/again.bin", content}},
         .hook = [&](testing::FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
             // Sends 4 MiB of the 6 MiB + 1 and then an error reply, so the data connection ends
             // in an orderly way and only the final answer tells that the file is incomplete.
             if (line == "RETR /data/cut.bin") {
                 server->send_data(c, prefix, "426 Connection closed; transfer aborted", kHold);
                 return "";
             }
             // The first request gets a prefix and a dropped connection. exchange() returns true
             // from the second one on, so that request falls through to the server's normal
             // handling and receives the whole file. The name is tested first, so other commands
             // do not use up the single failure.
             if (line == "RETR /data/again.bin" && !restarted.exchange(true)) {
                 server->send_data(c, prefix, "", kHold);
                 return testing::FakeFtpServer::kClose;
             }
             return std::nullopt;
         }});
    server = &fake;
    const std::string ftp = connect_fake(fake);
    ASSERT_FALSE(ftp.empty());
    const std::string older = "an older copy";

    struct Case {
        const char* label;
        const char* src;
        const char* error;  // the start of the answer, or nullptr for success
        bool over_older;    // an older copy is at the destination
        std::optional<std::string> leaves;
    };
    const Case cases[] = {
        {"cut midway", "/data/cut.bin", "Failed to finalize FTP download: ", false, std::nullopt},
        {"cut midway over an older copy", "/data/cut.bin", "Failed to finalize FTP download: ", true, older},
        {"missing", "/data/missing.bin", "Failed to retrieve file '/data/missing.bin': ", true, older},
        {"started over", "/data/again.bin", nullptr, false, content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto dest = remote() / (std::string("failed-") + c.label + ".bin");
        if (c.over_older) put(dest.filename().string(), older);
        const std::string transfer = std::string("fail-") + c.label;
        auto reply = r2r({ftp, b_, transfer, c.src, dest.string()});
        if (c.error) {
            EXPECT_TRUE(reply.error.starts_with(c.error)) << reply.error;
            EXPECT_EQ(events(transfer).size(), 1u);
        } else {
            ASSERT_TRUE(reply.ok) << reply.error;
            // The restart must not add up: the completion has to report 6291457 bytes, not the
            // 4194304 of the first attempt on top of them.
            expect_two_events(transfer, 0, content.size());
        }
        if (c.leaves)
            EXPECT_TRUE(holds(dest, *c.leaves));
        else
            EXPECT_FALSE(fs::exists(dest));
        EXPECT_TRUE(relay_leftovers().empty());
    }
}

// The same towards an FTP destination: the SFTP source's connection drops midway.
TEST_F(RemoteToRemote, AnSftpSourceLostMidwayLeavesNoFtpDestination) {
    const std::string ftp = connect_ftp();
    ASSERT_FALSE(ftp.empty());
    // The link is cut after 6 MiB, a quarter of the 24 MiB source, so the connection is sure to
    // carry the login and the start of the file but never its end.
    test::TcpRelay cutting(std::chrono::milliseconds(0), 6 * kMiB);
    ASSERT_NE(cutting.port(), 0);
    const std::string cut_id = connect_port(cutting.port());
    ASSERT_FALSE(cut_id.empty());
    const auto src = put("dropped.bin", random_bytes(24 * kMiB, 92));
    auto reply = r2r({cut_id, ftp, "dropped", src.string(), ftp_path("dropped.bin")});
    // The answer names the SFTP source, because the download leg is the one that failed; the FTP
    // side shows only in the absence of a file there.
    EXPECT_TRUE(reply.error.starts_with("Failed to stream remote file '" + src.string() + "': ")) << reply.error;
    EXPECT_FALSE(fs::exists(ftp_disk("dropped.bin")));
    EXPECT_EQ(events("dropped").size(), 1u);
    EXPECT_TRUE(relay_leftovers().empty());
}

// A relay asks nothing of the cancellation state while its legs run: a cancel midway still ends
// with the whole file, its two events, and no temporary file.
TEST_F(RemoteToRemote, ACancelDuringARelayStillEndsWithTheWholeFile) {
    const std::string content = random_bytes(3 * kMiB, 93);
    testing::FakeFtpServer* server = nullptr;
    testing::FakeFtpServer fake(
        {.hook = [&](testing::FakeFtpServer::Connection& c, const std::string& line) -> std::optional<std::string> {
            if (line != "RETR /data/slow.bin") return std::nullopt;
            // The hold keeps the download going for a while, so the cancel set off by the first
            // event arrives while the relay is still at work.
            server->send_data(c, content, "226 done", std::chrono::milliseconds(300));
            return "";
        }});
    server = &fake;
    const std::string ftp = connect_fake(fake);
    ASSERT_FALSE(ftp.empty());
    // Unlike the cancel of a streamed copy, this one does not wait for a count above 0: a relay's
    // first event is the only one before its completion.
    app_.on_event([this](const testing::RecordedEvent& e) {
        if (e.event == "sftp:progress:relay-cancel") state_.cancel_transfer("relay-cancel");
    });
    const auto dest = remote() / "cancelled relay.bin";
    auto reply = r2r({ftp, b_, "relay-cancel", "/data/slow.bin", dest.string()});
    app_.on_event({});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(holds(dest, content));
    expect_two_events("relay-cancel", 0, content.size());
    EXPECT_TRUE(relay_leftovers().empty());
}

}  // namespace
}  // namespace quillora
