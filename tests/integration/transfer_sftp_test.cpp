// The single-file SFTP transfers through the commands, against the peers' sshd (whose home is on
// this machine's disk, so both ends are compared directly): bytes, times and the events of both
// directions, resume after a cut link, skip, cancellation, missing parents and files, a full disk,
// and the transfer channels of parallel transfers.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>

#include "sftp/transfer/stripes.hpp"
#include "ssh/timings.hpp"
#include "support/hostile_sftp.hpp"
#include "support/local_tools.hpp"
#include "support/tcp_relay.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::peer;
using test::read_text;

constexpr std::uint64_t kMiB = 1024 * 1024;

void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed = 7) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t left = size; left > 0;) {
        for (auto& word : block) word = random();
        const auto n = std::min<std::uint64_t>(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Whether a process other than this one has `path` open; when unsure, as after a failed look.
bool held_open_elsewhere(const fs::path& path) {
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (fs::directory_iterator proc("/proc", error), end; proc != end; proc.increment(error)) {
        const std::string pid = proc->path().filename().string();
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;  // the process or its descriptor went meanwhile
        for (fs::directory_iterator fd(proc->path() / "fd", gone), fd_end; fd != fd_end; fd.increment(gone))
            if (fs::read_symlink(fd->path(), gone) == path) return true;
    }
    return static_cast<bool>(error);
}

bool same_bytes(const fs::path& a, const fs::path& b) { return read_text(a) == read_text(b); }

std::int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class SftpTransfer : public test::SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        id_ = connect();
    }

    fs::path local(const std::string& name) const { return dir_ / "local" / name; }
    fs::path remote_file(const std::string& name) const { return remote() / name; }

    // A file of the server's own, as one it had made itself.
    void remote_random(const std::string& name, std::uint64_t size, std::uint32_t seed = 7) {
        write_random(remote_file(name), size, seed);
        give_to_server(remote());
    }

    static std::string args(const std::string& session, const std::string& transfer, const fs::path& remote_path,
                            const fs::path& local_path, const std::optional<std::string>& conflict = std::nullopt,
                            std::optional<std::uint64_t> size = std::nullopt) {
        std::string text = "{\"sessionId\":" + json_quote(session) + ",\"transferId\":" + json_quote(transfer) +
                           ",\"remotePath\":" + json_quote(remote_path.string()) +
                           ",\"localPath\":" + json_quote(local_path.string());
        if (conflict) text += ",\"conflictAction\":" + json_quote(*conflict);
        if (size) text += ",\"fileSize\":" + std::to_string(*size);
        return text + "}";
    }

    CommandReply download(const std::string& transfer, const fs::path& remote_path, const fs::path& local_path,
                          const std::optional<std::string>& conflict = std::nullopt,
                          std::optional<std::uint64_t> size = std::nullopt) {
        return call("sftp_download", args(id_, transfer, remote_path, local_path, conflict, size));
    }
    CommandReply upload(const std::string& transfer, const fs::path& local_path, const fs::path& remote_path,
                        const std::optional<std::string>& conflict = std::nullopt,
                        std::optional<std::uint64_t> size = std::nullopt) {
        return call("sftp_upload", args(id_, transfer, remote_path, local_path, conflict, size));
    }

    std::vector<json::object> events(const std::string& transfer) const {
        std::vector<json::object> out;
        for (const auto& p : app_.payloads("sftp:progress:" + transfer)) out.push_back(json::parse(p).as_object());
        return out;
    }

    // The event sequence of a whole transfer of `total` bytes from `offset`.
    void expect_whole_sequence(const std::string& transfer, const char* direction, const std::string& name,
                               std::uint64_t total, std::uint64_t offset = 0) {
        auto seen = events(transfer);
        ASSERT_FALSE(seen.empty());
        std::uint64_t last_bytes = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& e = seen[i];
            EXPECT_EQ(e.at("transfer_id").as_string(), transfer);
            EXPECT_EQ(e.at("file_name").as_string(), name);
            EXPECT_EQ(e.at("direction").as_string(), direction);
            const auto bytes = e.at("bytes_transferred").to_number<std::uint64_t>();
            EXPECT_GE(bytes, last_bytes);
            last_bytes = bytes;
            EXPECT_EQ(e.at("is_complete").as_bool(), i + 1 == seen.size()) << i;
            EXPECT_TRUE(e.at("error").is_null());
            if (i + 1 < seen.size()) {
                EXPECT_EQ(e.at("total_bytes").to_number<std::uint64_t>(), total);
            }
        }
        const auto& first = seen.front();
        if (total > 131'072) {
            EXPECT_EQ(first.at("bytes_transferred").to_number<std::uint64_t>(), offset);
            EXPECT_FALSE(first.at("is_complete").as_bool());
            EXPECT_EQ(first.at("speed_bytes_per_sec").to_number<std::uint64_t>(), 0u);
        }
        const auto& last = seen.back();
        EXPECT_EQ(last.at("bytes_transferred").to_number<std::uint64_t>(), total);
        EXPECT_EQ(last.at("total_bytes").to_number<std::uint64_t>(), total);
        EXPECT_EQ(last.at("speed_bytes_per_sec").to_number<std::uint64_t>(), 0u);
    }

    // Cancels `transfer` through the command when its first event arrives, as a user would.
    void cancel_on_first_event(const std::string& transfer) {
        app_.on_event([this, transfer](const testing::RecordedEvent& e) {
            if (e.event == "sftp:progress:" + transfer)
                invoke(state_, app_, "sftp_cancel_transfer", "{\"transferId\":" + json_quote(transfer) + "}");
        });
    }

    // Runs `act` once, at the first progress event of `transfer` that counts `at_least` bytes.
    void act_at(const std::string& transfer, std::uint64_t at_least, std::function<void()> act) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        app_.on_event([=](const testing::RecordedEvent& e) {
            if (e.event != "sftp:progress:" + transfer) return;
            const auto event = json::parse(e.payload_json).as_object();
            if (event.at("bytes_transferred").to_number<std::uint64_t>() >= at_least && !done->exchange(true)) act();
        });
    }

    std::string id_;
};

TEST_F(SftpTransfer, RoundTripsKeepBytesTimesAndReportTheParts) {
    for (std::uint64_t size : {std::uint64_t{4096}, 1 * kMiB, 50 * kMiB}) {
        SCOPED_TRACE(size);
        const auto source = local("src-" + std::to_string(size) + ".bin");
        write_random(source, size, static_cast<std::uint32_t>(size));
        set_mtime(source, 1'600'000'000);
        // The remote parents do not exist yet; the upload makes them.
        const auto up = remote_file("new/dir/up-" + std::to_string(size) + ".bin");
        const auto put = upload("up-" + std::to_string(size), source, up);
        ASSERT_TRUE(put.ok) << put.error;
        EXPECT_EQ(put.json, "null");
        EXPECT_TRUE(same_bytes(source, up));
        EXPECT_EQ(mtime_of(up), 1'600'000'000);
        expect_whole_sequence("up-" + std::to_string(size), "upload", source.filename().string(), size);
        // A large new file goes over several channels, a small one over one. Two, or four where
        // its OPEN took as long as a far server's, as on a busy machine.
        const auto writing_over = [&](const char* channels) {
            return log_count(std::string("Writing over ") + channels + " channel(s): transfer_id='up-" +
                             std::to_string(size) + "'");
        };
        if (size > 16 * kMiB)
            EXPECT_EQ(writing_over("2") + writing_over("4"), 1u);
        else
            EXPECT_EQ(writing_over("1"), 1u);

        set_mtime(up, 1'500'000'000);
        const auto down = local("missing/parents/down-" + std::to_string(size) + ".bin");
        const auto get = download("down-" + std::to_string(size), up, down);
        ASSERT_TRUE(get.ok) << get.error;
        EXPECT_TRUE(same_bytes(source, down));
        EXPECT_EQ(mtime_of(down), 1'500'000'000);
        expect_whole_sequence("down-" + std::to_string(size), "download", up.filename().string(), size);
    }
}

// A terminal that floods a page which has stopped taking its output never holds its connection:
// a download on the same connection completes meanwhile, and the output goes on, all of it, once
// the page takes it again.
TEST_F(SftpTransfer, ADownloadCompletesWhileTheTerminalFloodsAPageThatTakesNothing) {
    using namespace std::chrono_literals;
    constexpr std::size_t kPageRoom = 1 << 20;
    app_.stall_channels_after(kPageRoom);
    const std::string session = json_quote(id_);
    ASSERT_TRUE(call("ssh_attach_stdout", "{\"sessionId\":" + session + ",\"onData\":{\"__channel\":4}}").ok);
    ASSERT_TRUE(call("ssh_write_stdin",
                     "{\"sessionId\":" + session + ",\"data\":" +
                         json_quote("head -c 50000000 /dev/zero | tr '\\0' a; echo; echo FLOOD-E''ND\n") + "}")
                    .ok);
    // The page is full: it has refused output that no longer fits (a busy loop gathers more at
    // once, so what was taken before the refusal says nothing).
    ASSERT_TRUE(app_.wait_until([](const auto& a) { return a.refused_offers() > 0; }, 60s));

    remote_random("big.bin", 16 * kMiB);
    auto get = std::async(std::launch::async,
                          [&] { return download("down-flood", remote_file("big.bin"), local("big.bin")); });
    const bool ended = get.wait_for(120s) == std::future_status::ready;
    app_.unstall_channels();
    ASSERT_TRUE(ended) << "the download waited on the terminal's page";
    auto got = get.get();
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(same_bytes(remote_file("big.bin"), local("big.bin")));

    auto text = [&] {
        auto bytes = app_.channel_bytes(4);
        return std::string(bytes.begin(), bytes.end());
    };
    ASSERT_TRUE(app_.wait_until([&](const auto&) { return text().find("FLOOD-END") != std::string::npos; }, 120s));
    const std::string shown = text();
    EXPECT_GE(std::count(shown.begin(), shown.end(), 'a'), 50'000'000);
}

// The size the interface passes is only what a listing saw: a file that grew or shrank since
// still arrives whole, with its own times.
TEST_F(SftpTransfer, ADownloadTakesTheWholeFileWhateverSizeItWasToldOf) {
    const std::uint64_t size = 3 * kMiB + 123;
    remote_random("told.bin", size, 5);
    set_mtime(remote_file("told.bin"), 1'400'000'000);
    for (std::uint64_t told : {std::uint64_t{0}, std::uint64_t{4096}, size - 1, size, size + 1, 4 * size}) {
        SCOPED_TRACE(told);
        const auto down = local("told-" + std::to_string(told) + ".bin");
        const auto get = download("told-" + std::to_string(told), remote_file("told.bin"), down, std::nullopt, told);
        ASSERT_TRUE(get.ok) << get.error;
        EXPECT_TRUE(same_bytes(remote_file("told.bin"), down));
        EXPECT_EQ(mtime_of(down), 1'400'000'000);
    }
}

// The same for an upload of a file that fits one WRITE: one that grew since it was listed is sent
// whole all the same, one that shrank as it is now.
TEST_F(SftpTransfer, AnUploadTakesTheWholeFileWhateverSizeItWasToldOf) {
    const std::uint64_t size = 200'000;
    const auto source = local("told-up.bin");
    write_random(source, size, 9);
    set_mtime(source, 1'300'000'000);
    for (std::uint64_t told : {std::uint64_t{0}, std::uint64_t{100}, size - 1, size, size + 1, 4 * size}) {
        SCOPED_TRACE(told);
        const auto up = remote_file("told-up-" + std::to_string(told) + ".bin");
        const auto put = upload("told-up-" + std::to_string(told), source, up, std::nullopt, told);
        ASSERT_TRUE(put.ok) << put.error;
        EXPECT_TRUE(same_bytes(source, up));
        EXPECT_EQ(mtime_of(up), 1'300'000'000);
        auto seen = events("told-up-" + std::to_string(told));
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(seen.back().at("is_complete").as_bool());
        EXPECT_EQ(seen.back().at("bytes_transferred").to_number<std::uint64_t>(), size);
    }
}

TEST_F(SftpTransfer, FirstEventOnlyAbove128KiBAndAnEmptyFileCompletesAtZero) {
    const std::tuple<std::uint64_t, bool> cases[] = {{131'072, false}, {131'073, true}, {0, false}};
    for (auto [size, first] : cases) {
        SCOPED_TRACE(size);
        const std::string name = "t" + std::to_string(size);
        remote_random(name, size);
        ASSERT_TRUE(download("d" + name, remote_file(name), local(name)).ok);
        ASSERT_TRUE(upload("u" + name, local(name), remote_file(name + ".up")).ok);
        for (const char* direction : {"d", "u"}) {
            auto seen = events(direction + name);
            ASSERT_FALSE(seen.empty());
            const bool has_first = !seen.front().at("is_complete").as_bool() &&
                                   seen.front().at("bytes_transferred").to_number<std::uint64_t>() == 0;
            EXPECT_EQ(has_first, first) << direction;
            EXPECT_EQ(seen.back().at("bytes_transferred").to_number<std::uint64_t>(), size);
        }
        EXPECT_TRUE(same_bytes(remote_file(name), remote_file(name + ".up")));
    }
}

TEST_F(SftpTransfer, ResumeContinuesAPrefixAndLeavesACompleteFileAlone) {
    constexpr std::uint64_t size = kWriteStripeAhead + 4 * kMiB + 12'345;
    remote_random("whole.bin", size);
    // Download: the local file holds the first 1 MiB and a bit.
    const auto part = local("part.bin");
    fs::create_directories(part.parent_path());
    std::ofstream(part, std::ios::binary) << read_text(remote_file("whole.bin")).substr(0, kMiB + 77);
    ASSERT_TRUE(download("resume-down", remote_file("whole.bin"), part, "resume").ok);
    EXPECT_TRUE(same_bytes(part, remote_file("whole.bin")));
    expect_whole_sequence("resume-down", "download", "whole.bin", size, kMiB + 77);

    // Upload: the remote file holds a prefix, with a gap of zeros near its end as an upload over
    // several channels may leave when cut. The resume sends the end of the prefix again.
    const std::uint64_t held = kWriteStripeAhead + 2 * kMiB + 5;
    std::string prefix = read_text(part).substr(0, held);
    std::fill_n(prefix.end() - 5 * kMiB, kMiB, '\0');
    std::ofstream(remote_file("part.up"), std::ios::binary) << prefix;
    give_to_server(remote());
    ASSERT_TRUE(upload("resume-up", part, remote_file("part.up"), "resume").ok);
    EXPECT_TRUE(same_bytes(part, remote_file("part.up")));
    expect_whole_sequence("resume-up", "upload", "part.bin", size, held - kWriteStripeAhead);

    // Already complete: same size, other bytes; nothing is touched, one complete event.
    const auto other = local("other.bin");
    write_random(other, size, 99);
    set_mtime(other, 1'234'567'890);
    ASSERT_TRUE(download("complete-down", remote_file("whole.bin"), other, "resume").ok);
    EXPECT_FALSE(same_bytes(other, remote_file("whole.bin")));
    EXPECT_EQ(mtime_of(other), 1'234'567'890);
    auto seen = events("complete-down");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].at("is_complete").as_bool());
    EXPECT_EQ(seen[0].at("bytes_transferred").to_number<std::uint64_t>(), size);
    EXPECT_TRUE(seen[0].at("error").is_null());
    ASSERT_TRUE(upload("complete-up", other, remote_file("whole.bin"), "resume", size).ok);
    EXPECT_FALSE(same_bytes(other, remote_file("whole.bin")));
    EXPECT_EQ(events("complete-up").size(), 1u);
}

TEST_F(SftpTransfer, ResumeAfterTheLinkDropsMidFile) {
    constexpr std::uint64_t size = 50 * kMiB;
    remote_random("cut.bin", size);
    write_random(local("cut-up.bin"), size, 3);
    test::TcpRelay relay(std::chrono::milliseconds(0), 8 * kMiB);
    ASSERT_NE(relay.port(), 0);
    const std::string direct = id_;
    id_ = connect_port(relay.port());
    const auto target = local("cut-down.bin");
    const auto cut = download("cut-1", remote_file("cut.bin"), target);
    ASSERT_FALSE(cut.ok);
    EXPECT_TRUE(cut.error.starts_with("Read error during download: ")) << cut.error;
    const auto kept = fs::file_size(target);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, size);
    auto seen = events("cut-1");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("error").as_string(), cut.error);
    EXPECT_EQ(seen.back().at("bytes_transferred").to_number<std::uint64_t>(), kept);
    // What came is a prefix of the file: resuming over a sound link gives the whole file.
    id_ = direct;
    ASSERT_TRUE(download("cut-2", remote_file("cut.bin"), target, "resume").ok);
    EXPECT_TRUE(same_bytes(target, remote_file("cut.bin")));
}

// A large upload over several channels whose link drops mid-file: the remote file may then hold gaps
// below its end, where one channel's part had not all arrived. "resume" sends the end of the
// remote file again and the copy is whole.
TEST_F(SftpTransfer, AStripedUploadCutByADroppedLinkResumesToTheSameBytes) {
    constexpr std::uint64_t size = 96 * kMiB;
    const auto source = local("dropped.bin");
    write_random(source, size, 31);
    const auto target = remote_file("dropped.bin");
    std::optional<test::TcpRelay> relay(std::in_place, std::chrono::milliseconds(25));
    ASSERT_NE(relay->port(), 0);
    const std::string direct = id_;
    id_ = connect_port(relay->port());
    act_at("cut", 56 * kMiB, [&relay] { relay.reset(); });
    const auto cut = upload("cut", source, target);
    ASSERT_FALSE(cut.ok);
    EXPECT_EQ(log_count("Writing over 4 channel(s): transfer_id='cut'"), 1u);  // as far as the relay is
    // The server's processes go on writing what reached them before the link dropped, until they
    // end: only then does the remote file hold all it keeps.
    ASSERT_TRUE(test::eventually([&] { return !held_open_elsewhere(target); }));
    const auto kept = fs::file_size(target);
    ASSERT_GE(kept, 56 * kMiB);
    ASSERT_LT(kept, size);
    // Its gaps lie within the part a resume sends again.
    EXPECT_TRUE(read_text(target).substr(0, kept - kWriteStripeAhead) ==
                read_text(source).substr(0, kept - kWriteStripeAhead));
    app_.on_event({});
    id_ = direct;
    ASSERT_TRUE(upload("resumed", source, target, "resume").ok);
    EXPECT_TRUE(same_bytes(source, target));
    auto seen = events("resumed");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().at("bytes_transferred").to_number<std::uint64_t>(), kept - kWriteStripeAhead);
}

// A cancel in the middle of a large upload over several channels, with parts of each in flight: the
// remote file is cut back to what was acknowledged without a gap, so it holds a true prefix, as
// long as the last event counts.
TEST_F(SftpTransfer, ACancelledStripedUploadLeavesATruePrefix) {
    constexpr std::uint64_t size = 80 * kMiB;
    const auto source = local("cancelled.bin");
    write_random(source, size, 37);
    const auto target = remote_file("cancelled.bin");
    test::TcpRelay relay(std::chrono::milliseconds(25));
    ASSERT_NE(relay.port(), 0);
    id_ = connect_port(relay.port());
    act_at("stop", 24 * kMiB,
           [this] { invoke(state_, app_, "sftp_cancel_transfer", std::string_view("{\"transferId\":\"stop\"}")); });
    EXPECT_EQ(upload("stop", source, target).error, "Transfer cancelled by user");
    EXPECT_EQ(log_count("Writing over 4 channel(s): transfer_id='stop'"), 1u);
    const std::string kept = read_text(target);
    EXPECT_GE(kept.size(), 24 * kMiB);
    EXPECT_LT(kept.size(), size);
    EXPECT_TRUE(kept == read_text(source).substr(0, kept.size()));
    auto seen = events("stop");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("bytes_transferred").to_number<std::uint64_t>(), kept.size());
}

// A server that opens a file for writing on one channel only: the second open is refused and the
// upload goes over the first channel alone, whole.
TEST_F(SftpTransfer, AStripedUploadFallsBackToOneChannelWhenTheSecondOpenIsRefused) {
    test::PrivateSshd server(test::hostile_sftp_subsystem("one-writer"), "one-writer");
    id_ = connect_private(server);
    constexpr std::uint64_t size = 40 * kMiB + 9;
    const auto source = local("single.bin");
    write_random(source, size, 41);
    const auto put = upload("single", source, remote_file("single.bin"));
    ASSERT_TRUE(put.ok) << put.error;
    EXPECT_TRUE(same_bytes(source, remote_file("single.bin")));
    EXPECT_EQ(log_count("Writing over 1 channel(s): transfer_id='single'"), 1u);
    expect_whole_sequence("single", "upload", "single.bin", size);
}

// Without latency a large file is read over two channels, each with a server process of its own;
// over a 50 ms round trip over every transfer channel, each adding a window; in order either way.
TEST_F(SftpTransfer, ALargeDownloadSpreadsOverMoreChannelsWhereTheLinkHasLatency) {
    constexpr std::uint64_t size = 40 * kMiB + 17;
    remote_random("far.bin", size, 21);
    test::TcpRelay relay(std::chrono::milliseconds(25));
    ASSERT_NE(relay.port(), 0);
    const std::string direct = id_;
    const std::tuple<std::string, std::string, const char*> cases[] = {{direct, "near", "2"},
                                                                       {connect_port(relay.port()), "far", "4"}};
    for (const auto& [session, transfer, channels] : cases) {
        SCOPED_TRACE(transfer);
        id_ = session;
        const auto get = download(transfer, remote_file("far.bin"), local(transfer + ".bin"));
        ASSERT_TRUE(get.ok) << get.error;
        EXPECT_TRUE(same_bytes(remote_file("far.bin"), local(transfer + ".bin")));
        EXPECT_EQ(log_count(std::string("Reading over ") + channels + " channel(s): transfer_id='" + transfer + "'"),
                  1u);
    }
}

// A server that answers every READ with fewer bytes than asked: each gap is asked for again, and
// the file arrives whole over one channel and over several.
TEST_F(SftpTransfer, ShortReadsAreAskedForAgainAndTheFileArrivesWhole) {
    test::PrivateSshd server(test::hostile_sftp_subsystem("short-reads=7001"), "short-reads");
    id_ = connect_private(server);
    for (std::uint64_t size : {3 * kMiB + 5, 40 * kMiB + 3}) {
        SCOPED_TRACE(size);
        const std::string name = "short-" + std::to_string(size);
        remote_random(name, size, 13);
        set_mtime(remote_file(name), 1'300'000'000);
        const auto get = download(name, remote_file(name), local(name));
        ASSERT_TRUE(get.ok) << get.error;
        EXPECT_TRUE(same_bytes(remote_file(name), local(name)));
        EXPECT_EQ(mtime_of(local(name)), 1'300'000'000);
        expect_whole_sequence(name, "download", name, size);
    }
}

TEST_F(SftpTransfer, SkipLeavesAnExistingFileOrFolderWithOneEvent) {
    remote_random("r.bin", 1000);
    fs::create_directories(local("folder"));
    std::ofstream(local("file.bin")) << "mine";
    for (const auto& target : {local("file.bin"), local("folder")}) {
        const std::string transfer = "skip-" + target.filename().string();
        auto reply = download(transfer, remote_file("r.bin"), target, "skip");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, "null");
        auto seen = events(transfer);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].at("is_complete").as_bool());
        EXPECT_EQ(seen[0].at("error").as_string(), "Skipped (file exists)");
        EXPECT_EQ(seen[0].at("bytes_transferred").to_number<std::uint64_t>(), 1000u);
    }
    EXPECT_EQ(read_text(local("file.bin")), "mine");
    auto reply = upload("skip-up", local("file.bin"), remote_file("r.bin"), "skip");
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_EQ(events("skip-up").size(), 1u);
    EXPECT_EQ(fs::file_size(remote_file("r.bin")), 1000u);
}

TEST_F(SftpTransfer, CancelAfterTheFirstEventKeepsOnlyWhatResumeNeeds) {
    constexpr std::uint64_t size = 50 * kMiB;
    remote_random("big.bin", size);
    const std::string cancelled = "Transfer cancelled by user";

    cancel_on_first_event("fresh");
    auto fresh = download("fresh", remote_file("big.bin"), local("fresh.bin"));
    EXPECT_EQ(fresh.error, cancelled);
    EXPECT_FALSE(fs::exists(local("fresh.bin")));  // a fresh partial download is deleted
    auto seen = events("fresh");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].at("error").as_string(), cancelled);
    EXPECT_TRUE(seen[1].at("is_complete").as_bool());
    EXPECT_EQ(seen[1].at("total_bytes").to_number<std::uint64_t>(), size);

    const std::string prefix = read_text(remote_file("big.bin")).substr(0, 5 * kMiB);
    std::ofstream(local("resumed.bin"), std::ios::binary) << prefix;
    cancel_on_first_event("resumed");
    EXPECT_EQ(download("resumed", remote_file("big.bin"), local("resumed.bin"), "resume").error, cancelled);
    EXPECT_EQ(read_text(local("resumed.bin")).substr(0, prefix.size()), prefix);  // kept for a later resume

    // The cancelled id stays cancelled, before anything is opened: no event.
    app_.on_event({});
    EXPECT_EQ(upload("resumed", local("resumed.bin"), remote_file("never.bin")).error, cancelled);
    EXPECT_EQ(events("resumed").size(), 2u);
    EXPECT_FALSE(fs::exists(remote_file("never.bin")));

    // An upload cut by a cancel keeps its remote part; after cancel-all and a reset a new one runs.
    write_random(local("up.bin"), size, 5);
    cancel_on_first_event("up");
    EXPECT_EQ(upload("up", local("up.bin"), remote_file("up.bin")).error, cancelled);
    EXPECT_TRUE(fs::exists(remote_file("up.bin")));
    app_.on_event({});
    ASSERT_TRUE(call("sftp_cancel_all_transfers", "{}").ok);
    EXPECT_EQ(download("after-all", remote_file("big.bin"), local("after.bin")).error, cancelled);
    ASSERT_TRUE(call("sftp_reset_cancel_transfers", "{}").ok);
    auto again = upload("up", local("up.bin"), remote_file("up.bin"), "resume");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(same_bytes(local("up.bin"), remote_file("up.bin")));
}

TEST_F(SftpTransfer, MissingFilesAnswerTheirTextsAndTouchNothing) {
    auto reply = download("gone", remote_file("nothing.bin"), local("nothing.bin"));
    EXPECT_TRUE(reply.error.starts_with("Failed to open remote file '" + remote_file("nothing.bin").string() + "': "))
        << reply.error;
    EXPECT_FALSE(fs::exists(local("nothing.bin")));
    EXPECT_TRUE(events("gone").empty());

    const auto missing = local("absent.bin");
    auto no_size = upload("absent-1", missing, remote_file("absent.bin"));
    EXPECT_TRUE(no_size.error.starts_with("Failed to read local file metadata for '" + missing.string() + "': "))
        << no_size.error;
    auto with_size = upload("absent-2", missing, remote_file("absent.bin"), std::nullopt, 100);
    EXPECT_TRUE(with_size.error.starts_with("Failed to open local file '" + missing.string() + "': "))
        << with_size.error;
    EXPECT_FALSE(fs::exists(remote_file("absent.bin")));
    // A remote file that cannot be created, even with its parent made first, names both failures,
    // whether the file goes in one WRITE or in many.
    for (const std::uint64_t size : {std::uint64_t{4096}, 1 * kMiB}) {
        const auto source = local("refused-" + std::to_string(size) + ".bin");
        write_random(source, size, 3);
        auto refused = upload("refused-" + std::to_string(size), source, "/proc/forbidden/a.bin");
        EXPECT_EQ(refused.error,
                  "Failed to create remote file '/proc/forbidden/a.bin' (initial error: No such file): No such file");
    }
    // A folder is no file to upload: the remote file it would replace stays whole.
    fs::create_directories(local("a-folder"));
    remote_random("kept.bin", 5000);
    auto folder = upload("folder", local("a-folder"), remote_file("kept.bin"), std::nullopt, 100);
    EXPECT_TRUE(folder.error.starts_with("Failed to open local file '")) << folder.error;
    EXPECT_EQ(fs::file_size(remote_file("kept.bin")), 5000u);
    EXPECT_EQ(call("sftp_download", args("no-such-session", "x", "/a", local("a"))).error,
              "Session 'no-such-session' not found");
}

TEST_F(SftpTransfer, AFullDiskAtTheEndOfADownloadIsAWriteError) {
    const auto small = dir_ / "small-disk";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
    remote_random("big.bin", 1 * kMiB + 1000);  // the tail, written at the end, finds no room
    auto reply = download("full", remote_file("big.bin"), small / "big.bin");
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_TRUE(reply.error.starts_with("Write error during download: ")) << reply.error;
    auto seen = events("full");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().at("error").as_string(), reply.error);
    EXPECT_TRUE(seen.back().at("is_complete").as_bool());
    EXPECT_EQ(seen.back().at("bytes_transferred").to_number<std::uint64_t>(), kMiB);
}

TEST_F(SftpTransfer, FiveParallelTransfersShareFourChannels) {
    for (int i = 0; i < 5; ++i) remote_random("p" + std::to_string(i), kMiB, i);
    std::vector<std::future<CommandReply>> running;
    for (int i = 0; i < 5; ++i)
        running.push_back(std::async(std::launch::async, [this, i] {
            return download("p" + std::to_string(i), remote_file("p" + std::to_string(i)),
                            local("p" + std::to_string(i)));
        }));
    for (auto& r : running) {
        auto reply = r.get();
        EXPECT_TRUE(reply.ok) << reply.error;
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(same_bytes(local("p" + std::to_string(i)), remote_file("p" + std::to_string(i))));
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(log_count("Opened transfer SFTP channel " + std::to_string(n) + "/4 for session '" + id_ + "'"), 1u);
    EXPECT_EQ(session(id_)->transfer_channels->channels.size(), 4u);
}

// Small files back to back, as a folder transfer sends them, three at a time. A wake-up of the
// connection's loop that libssh's inner polls swallowed used to leave a request unsent until the
// next keep-alive; with the keep-alive an hour away, such a loss hangs this test.
TEST_F(SftpTransfer, ManySmallFilesInARowNeverWaitForTheKeepAlive) {
    const auto saved = ssh_timings();
    ssh_timings().keepalive_interval = std::chrono::hours(1);
    const std::string id = connect();
    ssh_timings() = saved;
    constexpr int kFiles = 600;
    const fs::path source = local("small.bin");
    write_random(source, 4096, 11);
    for (const char* step : {"sftp_upload", "sftp_download"}) {
        for (int first = 0; first < kFiles; first += 3) {
            std::vector<std::future<CommandReply>> running;
            for (int i = first; i < first + 3; ++i) {
                const std::string name = "small-" + std::to_string(i);
                const bool up = std::string_view(step) == "sftp_upload";
                const fs::path mine = up ? source : local(name);
                running.push_back(std::async(std::launch::async, [this, id, step, name, mine] {
                    return call(step, args(id, name, remote_file(name), mine, "overwrite", 4096));
                }));
            }
            for (auto& r : running) {
                auto reply = r.get();
                ASSERT_TRUE(reply.ok) << step << ": " << reply.error;
            }
        }
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "small-" + std::to_string(i);
        ASSERT_TRUE(same_bytes(source, local(name))) << name;
    }
}

TEST_F(SftpTransfer, AServerWithTwoSessionsCarriesEveryTransferOnItsPrimary) {
    test::PrivateSshd server({"MaxSessions 2"}, "max2");
    id_ = connect_private(server);
    remote_random("m.bin", 2 * kMiB);
    write_random(local("m-src.bin"), 2 * kMiB, 11);
    std::vector<std::future<CommandReply>> running;
    for (int i = 0; i < 3; ++i)
        running.push_back(std::async(std::launch::async, [this, i] {
            const std::string n = std::to_string(i);
            return i == 1 ? upload("m" + n, local("m-src.bin"), remote_file("m-up.bin"))
                          : download("m" + n, remote_file("m.bin"), local("m" + n));
        }));
    for (auto& r : running) {
        auto reply = r.get();
        EXPECT_TRUE(reply.ok) << reply.error;
    }
    EXPECT_TRUE(same_bytes(local("m0"), remote_file("m.bin")));
    EXPECT_TRUE(same_bytes(local("m2"), remote_file("m.bin")));
    EXPECT_TRUE(same_bytes(local("m-src.bin"), remote_file("m-up.bin")));
    EXPECT_LE(session(id_)->transfer_channels->channels.size(), 1u);
    EXPECT_GE(log_count("Could not open extra transfer SFTP channel for '" + id_ + "'"), 1u);
}

}  // namespace
}  // namespace quillora
