// SFTP transfers against servers that break the protocol mid-transfer, stop answering or answer
// slowly, each a private sshd whose sftp subsystem is tests/tools/hostile_sftp_server.py: the
// transfer fails with the cause, the copy holds only a prefix of the source, cancel works while
// nothing arrives, silence ends a transfer after the answer limit and slowness does not, and the
// connection carries the next transfer.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <random>

#include "sftp/transfer/common.hpp"
#include "support/hostile_sftp.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::json_quote;
using test::read_text;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Processor time this process has used, all threads.
std::chrono::microseconds process_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

std::string random_bytes(std::uint64_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

class HostileSftpTransfer : public test::HostileSftpFixture {
protected:
    fs::path local(const std::string& name) const { return dir_ / "local" / name; }
    fs::path remote_file(const std::string& name) const { return remote() / name; }

    std::string remote_random(const std::string& name, std::uint64_t size, std::uint32_t seed = 5) {
        const std::string bytes = random_bytes(size, seed);
        test::write_text(remote_file(name), bytes);
        return bytes;
    }

    CommandReply transfer(const char* command, const std::string& id, const fs::path& remote_path,
                          const fs::path& local_path) {
        return call(command, "{\"sessionId\":" + json_quote(id_) + ",\"transferId\":" + json_quote(id) +
                                 ",\"remotePath\":" + json_quote(remote_path.string()) +
                                 ",\"localPath\":" + json_quote(local_path.string()) + "}");
    }
    CommandReply download(const std::string& id, const std::string& name) {
        return transfer("sftp_download", id, remote_file(name), local(name));
    }
    CommandReply upload(const std::string& id, const std::string& name) {
        return transfer("sftp_upload", id, remote_file(name), local(name));
    }

    // How long a transfer waits on a silent server, for this test only.
    void limit_answers_to(std::chrono::milliseconds limit) {
        sftp_transfer::sftp_transfer_timings().answer_limit = limit;
    }
    void TearDown() override {
        sftp_transfer::sftp_transfer_timings() = {};
        HostileSftpFixture::TearDown();
    }

    // Cancels `id` once `reached` holds, as a user would who saw the transfer stand still.
    std::future<CommandReply> cancel_when(const std::string& id, std::function<bool()> reached,
                                          std::function<CommandReply()> run) {
        auto running = std::async(std::launch::async, std::move(run));
        for (int i = 0; i < 3000 && !reached(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(reached()) << "the transfer never got as far as the stall";
        call("sftp_cancel_transfer", "{\"transferId\":" + json_quote(id) + "}");
        return running;
    }

    std::string last_error(const std::string& transfer) const {
        auto payloads = app_.payloads("sftp:progress:" + transfer);
        if (payloads.empty()) return "(no event)";
        const auto event = json::parse(payloads.back()).as_object();
        return event.at("error").is_null() ? std::string() : std::string(event.at("error").as_string());
    }
    std::uint64_t last_count(const std::string& transfer) const {
        auto payloads = app_.payloads("sftp:progress:" + transfer);
        if (payloads.empty()) return 0;
        return json::parse(payloads.back()).as_object().at("bytes_transferred").to_number<std::uint64_t>();
    }
};

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Replies no honest server sends, once the transfer is 1 MiB in: the download fails with the
// cause, keeps a true prefix of the remote file, and the connection then carries a small file.
TEST_F(HostileSftpTransfer, BrokenReadRepliesFailTheDownloadAndLeaveOnlyAPrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"overlong-reads=1048576", "The server answered a read with an unexpected length"},
        {"stray-data=1048576", "SFTP reply to a request that was never sent"},
        {"odd-reply-after=1048576", "unexpected SFTP packet type 150"},
        {"cut-after=1048576", "SFTP channel closed by the server"},
    };
    for (const auto& [behaviour, cause] : cases) {
        SCOPED_TRACE(behaviour);
        serve(behaviour);
        const std::string name = behaviour.substr(0, behaviour.find('='));
        const std::string bytes = remote_random(name, 4 * kMiB);
        const auto got = download(name, name);
        EXPECT_FALSE(got.ok);
        EXPECT_NE(got.error.find(cause), std::string::npos) << got.error;
        EXPECT_EQ(last_error(name), got.error);
        const std::string kept = read_text(local(name));
        EXPECT_LT(kept.size(), bytes.size());
        EXPECT_TRUE(kept == bytes.substr(0, kept.size()));

        const std::string small = remote_random(name + "-small", 1000);
        const auto after = download(name + "-small", name + "-small");
        EXPECT_TRUE(after.ok) << after.error;
        EXPECT_TRUE(read_text(local(name + "-small")) == small);
        ASSERT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

// Both directions, for the cases that treat them alike: which file is the source, which the copy.
struct Direction {
    const char* name;
    bool upload;
    const char* failure;  // the answer when the server goes silent
};
constexpr Direction kDirections[] = {
    {"download", false, "Read error during download: SFTP request timed out"},
    {"upload", true, "Write error during upload: SFTP request timed out"},
};

// A server that takes every request past 1 MiB and answers none, while the connection stays up:
// nobody cancels, and the transfer gives up after the answer limit with the cause, leaving a true
// prefix; the connection then carries a small file.
TEST_F(HostileSftpTransfer, ATransferGivesUpOnAServerThatStoppedAnswering) {
    for (const auto& direction : kDirections) {
        SCOPED_TRACE(direction.name);
        serve("stall-after=1048576");
        // Long enough for the server to write the first MiB it answers on a busy machine.
        limit_answers_to(3s);
        const std::string name = std::string(direction.name) + ".bin";
        const std::string bytes = random_bytes(8 * kMiB, 11);
        test::write_text(direction.upload ? local(name) : remote_file(name), bytes);
        give_to_server(remote());
        const auto got = direction.upload ? upload(name, name) : download(name, name);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, direction.failure);
        EXPECT_EQ(last_error(name), direction.failure);
        const std::string kept = read_text(direction.upload ? remote_file(name) : local(name));
        EXPECT_GE(kept.size(), kMiB);
        EXPECT_LT(kept.size(), bytes.size());
        EXPECT_TRUE(kept == bytes.substr(0, kept.size()));

        const std::string small = random_bytes(1000, 12);
        const std::string small_name = "small-" + name;
        test::write_text(direction.upload ? local(small_name) : remote_file(small_name), small);
        give_to_server(remote());
        const auto after = direction.upload ? upload(small_name, small_name) : download(small_name, small_name);
        EXPECT_TRUE(after.ok) << after.error;
        EXPECT_TRUE(read_text(direction.upload ? remote_file(small_name) : local(small_name)) == small);
        ASSERT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

// A server that never answers an OPEN for writing: an upload, of one WRITE or of many, gives up
// after the answer limit with the cause and sends no second OPEN.
// While the server owes the answer the connection's loop sleeps: this process uses little of the
// processor over the wait.
TEST_F(HostileSftpTransfer, AnUploadGivesUpOnAServerThatNeverOpensTheFile) {
    serve("open-unanswered");
    limit_answers_to(1s);
    for (const std::uint64_t size : {std::uint64_t{4096}, 1 * kMiB}) {
        const std::string name = "unopened-" + std::to_string(size) + ".bin";
        test::write_text(local(name), random_bytes(size, 13));
        const auto cpu_before = process_cpu();
        const auto wall_before = std::chrono::steady_clock::now();
        const auto got = upload(name, name);
        EXPECT_EQ(got.error,
                  "Failed to create remote file '" + remote_file(name).string() + "': SFTP request timed out")
            << size;
        EXPECT_LT(process_cpu() - cpu_before, (std::chrono::steady_clock::now() - wall_before) / 4) << size;
    }
}

// A large file is read over two channels, and one channel's server stops answering past 1 MiB:
// the other's replies wait for the gap only up to the read's window, so it is asked for little more
// than that rather than for the whole file, and the download gives up keeping a true prefix.
TEST_F(HostileSftpTransfer, AStalledChannelHoldsTheOtherChannelsOfADownloadToItsWindow) {
    serve("stall-one-after=1048576");
    limit_answers_to(1s);
    const std::string bytes = remote_random("striped.bin", 64 * kMiB, 17);
    give_to_server(remote());
    const auto got = download("striped", "striped.bin");
    EXPECT_EQ(got.error, "Read error during download: SFTP request timed out");
    const std::string kept = read_text(local("striped.bin"));
    EXPECT_LT(kept.size(), 2 * kMiB);
    EXPECT_TRUE(kept == bytes.substr(0, kept.size()));
    std::size_t readers = 0;
    for (const auto& entry : fs::directory_iterator(remote())) {
        if (!entry.path().filename().string().starts_with("striped.bin.asked-")) continue;
        ++readers;
        EXPECT_LT(std::stoull(read_text(entry.path())), 9 * kMiB) << entry.path();
    }
    EXPECT_GE(readers, 2u);  // the width follows the OPEN's time: two, or more on a busy machine
}

// A large upload goes over two channels, and one channel's server stops taking WRITEs past 20 MiB
// while the other's writes its parts beyond: the upload gives up after the answer limit and cuts
// the remote file back to what was acknowledged without a gap, so it holds a true prefix rather
// than parts past a hole.
TEST_F(HostileSftpTransfer, AStalledChannelOfAnUploadLeavesATruePrefix) {
    serve("stall-one-write-after=20971520");
    // Long enough for the other channel to write its parts past the gap on a busy machine.
    limit_answers_to(3s);
    const std::string bytes = random_bytes(64 * kMiB, 19);
    test::write_text(local("striped.bin"), bytes);
    give_to_server(remote());
    const auto got = upload("striped", "striped.bin");
    EXPECT_EQ(got.error, "Write error during upload: SFTP request timed out");
    EXPECT_EQ(last_error("striped"), got.error);
    const std::string kept = read_text(remote_file("striped.bin"));
    EXPECT_GE(kept.size(), 16 * kMiB);
    EXPECT_LT(kept.size(), bytes.size());
    EXPECT_TRUE(kept == bytes.substr(0, kept.size()));
    // Every channel wrote, and one wrote past the stalled one's gap: what the cut took away. The
    // width follows the OPEN's time, which on a busy machine reaches a far server's: two or more.
    std::vector<std::uint64_t> furthest;
    for (const auto& entry : fs::directory_iterator(remote()))
        if (entry.path().filename().string().starts_with("striped.bin.wrote-"))
            furthest.push_back(std::stoull(read_text(entry.path())));
    ASSERT_GE(furthest.size(), 2u);
    EXPECT_GT(*std::max_element(furthest.begin(), furthest.end()), 20 * kMiB);
}

// A server that never answers a change of a path: a permission change and a rename each fail
// after the answer limit rather than waiting for ever.
TEST_F(HostileSftpTransfer, PathChangesAServerNeverAnswersFailAfterTheAnswerLimit) {
    struct Case {
        const char* command;
        const char* error;
    };
    for (const Case& c : {Case{"sftp_set_permissions", "Failed to set permissions on '{}': SFTP request timed out"},
                          Case{"sftp_rename_remote", "Failed to rename remote item: SFTP request timed out"}}) {
        SCOPED_TRACE(c.command);
        serve("path-ops-unanswered");
        limit_answers_to(2s);
        const std::string path = remote_file("kept.txt").string();
        test::write_text(path, "kept");
        give_to_server(remote());
        const auto got =
            std::string_view(c.command) == "sftp_set_permissions"
                ? remote_call(c.command, {{"path", path}, {"permissions", 0600}, {"recursive", false}})
                : remote_call(c.command, {{"oldPath", path}, {"newPath", remote_file("new.txt").string()}});
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, fmt::format(fmt::runtime(c.error), path));
        EXPECT_EQ(read_text(path), "kept");
    }
}

// A slow server answers every read and write 50 ms after the one before: the requests at the back
// of a full window wait seconds for theirs, longer than the answer limit, but answers keep coming,
// so neither direction gives up and both files arrive whole.
TEST_F(HostileSftpTransfer, ASlowServerThatKeepsAnsweringIsNotTakenForASilentOne) {
    serve("reply-delay=50");
    limit_answers_to(2s);
    for (const auto& direction : kDirections) {
        SCOPED_TRACE(direction.name);
        const std::string name = std::string(direction.name) + ".bin";
        const std::string bytes = random_bytes(3 * kMiB, 13);
        test::write_text(direction.upload ? local(name) : remote_file(name), bytes);
        give_to_server(remote());
        const auto got = direction.upload ? upload(name, name) : download(name, name);
        EXPECT_TRUE(got.ok) << got.error;
        EXPECT_TRUE(read_text(direction.upload ? remote_file(name) : local(name)) == bytes);
    }
}

// A server that takes requests and never answers them past 1 MiB: cancel ends a download, an
// upload and a copy to another server at once, rather than at the request deadline (or, for the
// upload and the copy, never), and a cancelled fresh download leaves no local file.
TEST_F(HostileSftpTransfer, CancelEndsATransferTheServerStoppedAnswering) {
    serve("stall-after=1048576");
    remote_random("down.bin", 8 * kMiB);
    auto down = cancel_when(
        "down", [&] { return size_or_zero(local("down.bin")) >= kMiB; }, [&] { return download("down", "down.bin"); });
    const auto downloaded = down.get();
    EXPECT_EQ(downloaded.error, "Transfer cancelled by user");
    EXPECT_EQ(last_error("down"), "Transfer cancelled by user");
    EXPECT_FALSE(fs::exists(local("down.bin")));

    test::write_text(local("up.bin"), random_bytes(8 * kMiB, 9));
    give_to_server(remote());
    auto up = cancel_when(
        "up", [&] { return size_or_zero(remote_file("up.bin")) >= kMiB; },
        [&] { return transfer("sftp_upload", "up", remote_file("up.bin"), local("up.bin")); });
    const auto uploaded = up.get();
    EXPECT_EQ(uploaded.error, "Transfer cancelled by user");
    EXPECT_EQ(last_error("up"), "Transfer cancelled by user");

    // From the stalled server to an honest one.
    const std::string honest = connect();
    const fs::path copied = remote_file("copied.bin");
    auto copy = cancel_when(
        "copy", [&] { return size_or_zero(copied) >= kMiB; },
        [&] {
            json::object args{{"srcSessionId", id_},
                              {"destSessionId", honest},
                              {"transferId", "copy"},
                              {"srcPath", remote_file("down.bin").string()},
                              {"destPath", copied.string()}};
            return call("sftp_transfer_remote_to_remote", json::serialize(args));
        });
    EXPECT_EQ(copy.get().error, "Transfer cancelled by user");
    EXPECT_EQ(last_error("copy"), "Transfer cancelled by user");
}

// A server that answers each WRITE a quarter second after the one before goes longer than the
// cancel's poll period without an answer. A cancelled upload, and a cancelled copy from another
// server into it, still wait for the WRITEs they sent: the last count is what the file holds once
// the server has written everything it was sent, so a resume starts where the file ends.
TEST_F(HostileSftpTransfer, ACancelledWriteToASlowServerCountsEveryByteTheServerWrites) {
    serve("reply-delay=250");
    const std::string bytes = random_bytes(3 * kMiB, 17);
    test::write_text(local("up.bin"), bytes);
    test::write_text(remote_file("source.bin"), bytes);
    give_to_server(remote());
    const std::string honest = connect();
    auto first_count = [this](const std::string& id) { return [this, id] { return last_count(id) > 0; }; };
    struct Case {
        const char* id;
        std::function<CommandReply()> run;
    };
    const Case cases[] = {
        {"up", [&] { return transfer("sftp_upload", "up", remote_file("up.bin"), local("up.bin")); }},
        {"copy",
         [&] {
             json::object args{{"srcSessionId", honest},
                               {"destSessionId", id_},
                               {"transferId", "copy"},
                               {"srcPath", remote_file("source.bin").string()},
                               {"destPath", remote_file("copy.bin").string()}};
             return call("sftp_transfer_remote_to_remote", json::serialize(args));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto running = cancel_when(c.id, first_count(c.id), c.run);
        EXPECT_EQ(running.get().error, "Transfer cancelled by user");
        EXPECT_EQ(last_error(c.id), "Transfer cancelled by user");
        // Time for a server that was left with WRITEs to write them (six at its pace): what it
        // writes after the answer must still be in the last count.
        std::this_thread::sleep_for(1500ms);
        const std::string written = read_text(remote_file(std::string(c.id) + ".bin"));
        EXPECT_EQ(last_count(c.id), written.size());
        EXPECT_LT(written.size(), bytes.size());
        EXPECT_TRUE(written == bytes.substr(0, written.size()));
    }
}

}  // namespace
}  // namespace quillora
