// Two transfers that write one file, started at the same moment from two threads, over SFTP (two
// sessions of the peers' sshd account, also one of them through a relay: one server behind two
// addresses) and FTP (two sessions of pyftpdlib): both answer, and the file ends as a whole copy
// of one source. A transfer waiting for the file ends when cancelled.
#include <future>
#include <latch>
#include <thread>

#include "commands/transfer_targets.hpp"
#include "support/ftp_fake_server.hpp"
#include "support/ftp_peers.hpp"
#include "support/private_temp_folder.hpp"
#include "support/ssh_fixture.hpp"
#include "support/tcp_relay.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::peer;
using test::read_text;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Both sources in the first test have this length, and transfer() and copy() send it as fileSize
// unless told otherwise. A caller with sources of another length has to pass its own size, as the
// 32 MiB test does.
constexpr std::uint64_t kSize = 8 * kMiB;

// Which source the file holds, without printing megabytes.
std::string which(const std::string& got, const std::string& x, const std::string& y) {
    // Whole contents are compared, since the sources are equally long and a size alone proves
    // nothing. The byte count in the last return tells failures apart: with 8 MiB sources, 8388608
    // bytes means a mix of the two, a smaller number a file cut short.
    if (got == x) return "x";
    if (got == y) return "y";
    return "neither source (" + std::to_string(got.size()) + " bytes)";
}

// SftpTwoAddresses differs from Sftp in one thing: the second session goes through the relay, so
// the app sees two ports for one server.
enum class Protocol { Sftp, SftpTwoAddresses, Ftp };
enum class Pair { TwoDownloads, TwoUploads, DownloadBesideUpload, TwoRemoteCopies };

// Gives each test two places to put files: local_ for the app's own side, and for the server side
// either remote() (SFTP) or ftp_disk() (FTP). Both server folders lie on this machine's disk, so a
// test can plant sources and read results directly, without a transfer.
class OneTarget : public test::SshFixture {
protected:
    void SetUp() override {
        testing::use_private_temp_folder();  // where a relay's temporary file would be left
        SshFixture::SetUp();
        local_ = dir_ / "here";
        fs::create_directories(local_);
        fs::create_directories(ftp_disk());
        testing::FtpPeerTest::give_to_server(ftp_disk(), peer("FTP_PYFTPD_ROOT"));
    }
    void TearDown() override {
        // Taking an error code keeps a failed removal from throwing, so the base fixture's
        // teardown still runs.
        std::error_code ec;
        fs::remove_all(ftp_disk(), ec);
        SshFixture::TearDown();
    }

    // The process id keeps test processes that run side by side on one FTP server apart. Within a
    // process the name is the same at each call, so SetUp, TearDown and side() agree on the folder
    // without storing it.
    fs::path ftp_disk() const {
        return fs::path(peer("FTP_PYFTPD_ROOT")) / ("one-target-" + std::to_string(::getpid()));
    }

    std::string connect_ftp(std::uint16_t port, const std::string& user, const std::string& pass) {
        json::object args{
            {"host", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", pass}, {"secure", false}};
        auto reply = call("ftp_connect", json::serialize(args));
        // A fatal assertion cannot be used in a function that returns a value, so a failed login
        // is recorded here and answered with an empty string. Callers must check for that before
        // they use the session.
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }
    std::string connect_pyftpd() {
        return connect_ftp(static_cast<std::uint16_t>(std::stoi(peer("FTP_PYFTPD_PORT"))), peer("FTP_PYFTPD_USER"),
                           peer("FTP_PYFTPD_PASS"));
    }

    // Where the protocol's server keeps a file: on this machine's disk, and as the server names it.
    struct Side {
        // In the two-address case the first goes straight to the server and the second through the
        // relay.
        std::string first, second;  // two sessions of one account
        std::function<fs::path(const std::string&)> disk;
        // The path to put in a command. For SFTP it equals the disk path; for FTP it starts at the
        // server's root, so with process id 4321 the file x7 is named /one-target-4321/x7.
        std::function<std::string(const std::string&)> named;
        std::function<void()> hand_over;  // the files the test put there become the server user's
    };
    // Opens two new sessions at each call and describes the server behind them, so that the cases
    // below need no branch on the protocol. The functions it returns capture the fixture, and the
    // relay stays in relay_ because the second session depends on it after this method has
    // returned.
    Side side(Protocol protocol) {
        if (protocol != Protocol::Ftp) {
            std::string second;
            if (protocol == Protocol::SftpTwoAddresses) {
                relay_.emplace(std::chrono::milliseconds(0));
                second = connect_port(relay_->port());
            } else {
                second = connect();
            }
            return {connect(), second, [this](const std::string& n) { return remote() / n; },
                    [this](const std::string& n) { return (remote() / n).string(); },
                    [this] { give_to_server(remote()); }};
        }
        // Built once and captured by value, because the lambda that uses it outlives this call.
        const std::string folder = "/" + ftp_disk().filename().string() + "/";
        return {connect_pyftpd(), connect_pyftpd(), [this](const std::string& n) { return ftp_disk() / n; },
                [folder](const std::string& n) { return folder + n; },
                [this] { testing::FtpPeerTest::give_to_server(ftp_disk(), peer("FTP_PYFTPD_ROOT")); }};
    }

    CommandReply transfer(const std::string& command, const std::string& session, const std::string& id,
                          const std::string& remote_path, const fs::path& local_path, std::uint64_t size = kSize) {
        json::object args{{"sessionId", session},
                          {"transferId", id},
                          {"remotePath", remote_path},
                          {"localPath", local_path.string()},
                          {"fileSize", size}};
        return call(command, json::serialize(args));
    }
    // The session order matters: the source is read through the first one and the destination
    // written through the second. Passing the same session twice asks for a copy within one
    // server.
    CommandReply copy(const std::string& from, const std::string& to, const std::string& id, const std::string& src,
                      const std::string& dest, std::uint64_t size = kSize) {
        json::object args{{"srcSessionId", from}, {"destSessionId", to}, {"transferId", id},
                          {"srcPath", src},       {"destPath", dest},    {"fileSize", size}};
        return call("sftp_transfer_remote_to_remote", json::serialize(args));
    }

    // Both calls released at one moment from two threads.
    static std::pair<CommandReply, CommandReply> at_once(std::function<CommandReply()> a,
                                                         std::function<CommandReply()> b) {
        // The latch opens when both threads have arrived. Without it the first call could be well
        // under way, or finished, before the second thread exists, and the two would hardly
        // compete.
        std::latch go(2);
        // One thread writes each reply and they are read after both joins, so they need no lock.
        CommandReply ra, rb;
        std::thread first([&] {
            go.arrive_and_wait();
            ra = a();
        });
        std::thread second([&] {
            go.arrive_and_wait();
            rb = b();
        });
        first.join();
        second.join();
        return {std::move(ra), std::move(rb)};
    }

    fs::path local_;
    std::optional<test::TcpRelay> relay_;  // the second address of the peers' sshd
};

// Each case plants its sources, runs its two calls through at_once(), and leaves a check of the
// contents in a function. The common part after the switch looks at the replies, runs that check,
// looks for leftovers and clears both folders for the next case. Which transfer wins is left open,
// so either source is accepted as long as it is whole.
TEST_F(OneTarget, TwoTransfersToOneFileLeaveAWholeCopyOfOneSource) {
    const std::string x = testing::pattern_bytes(kSize);
    // The reversed copy has the same length and the same bytes in another order, so neither size
    // nor byte counts could pass for a match. This needs a pattern that does not read the same
    // backwards.
    const std::string y(x.rbegin(), x.rend());
    struct Case {
        const char* label;
        Protocol protocol;
        Pair pair;
    };
    const Case cases[] = {
        {"sftp: two downloads to one local file", Protocol::Sftp, Pair::TwoDownloads},
        {"sftp: two uploads to one remote file", Protocol::Sftp, Pair::TwoUploads},
        {"sftp: a download beside the upload of the same pair", Protocol::Sftp, Pair::DownloadBesideUpload},
        {"sftp: two remote copies onto one file", Protocol::Sftp, Pair::TwoRemoteCopies},
        {"sftp, two addresses: two uploads to one remote file", Protocol::SftpTwoAddresses, Pair::TwoUploads},
        {"sftp, two addresses: two remote copies onto one file", Protocol::SftpTwoAddresses, Pair::TwoRemoteCopies},
        {"ftp: two downloads to one local file", Protocol::Ftp, Pair::TwoDownloads},
        {"ftp: two uploads to one remote file", Protocol::Ftp, Pair::TwoUploads},
        {"ftp: a download beside the upload of the same pair", Protocol::Ftp, Pair::DownloadBesideUpload},
        {"ftp: two remote copies onto one file", Protocol::Ftp, Pair::TwoRemoteCopies},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string n = std::to_string(++round);
        Side s = side(c.protocol);
        // A failed connection has already been recorded; going on with an empty session would just
        // bury it under failed transfers.
        ASSERT_FALSE(s.first.empty() || s.second.empty());
        const std::string id_a = "a-" + n, id_b = "b-" + n;
        std::pair<CommandReply, CommandReply> replies;
        std::vector<std::string> expected_local, expected_remote;
        std::function<void()> check;
        switch (c.pair) {
            case Pair::TwoDownloads: {
                test::write_text(s.disk("x" + n), x);
                test::write_text(s.disk("y" + n), y);
                s.hand_over();
                const fs::path target = local_ / ("t" + n);
                replies = at_once([&] { return transfer("sftp_download", s.first, id_a, s.named("x" + n), target); },
                                  [&] { return transfer("sftp_download", s.second, id_b, s.named("y" + n), target); });
                // These lists are compared as vectors, so order counts: the names are written in
                // alphabetical order, t before x before y.
                expected_local = {"t" + n};
                expected_remote = {"x" + n, "y" + n};
                // The target is copied because it belongs to this case's block, which has ended by
                // the time check() is called. What is captured by reference lives in the loop body
                // or outside it.
                check = [&, target] {
                    const auto got = which(read_text(target), x, y);
                    EXPECT_TRUE(got == "x" || got == "y") << got;
                };
                break;
            }
            // The sources are local and the target does not exist yet, so nothing has to be handed
            // over to the server's user.
            case Pair::TwoUploads: {
                test::write_text(local_ / ("x" + n), x);
                test::write_text(local_ / ("y" + n), y);
                const std::string target = s.named("t" + n);
                replies = at_once([&] { return transfer("sftp_upload", s.first, id_a, target, local_ / ("x" + n)); },
                                  [&] { return transfer("sftp_upload", s.second, id_b, target, local_ / ("y" + n)); });
                expected_local = {"x" + n, "y" + n};
                expected_remote = {"t" + n};
                check = [&, n] {
                    const auto got = which(read_text(s.disk("t" + n)), x, y);
                    EXPECT_TRUE(got == "x" || got == "y") << got;
                };
                break;
            }
            // Local starts as x and remote as y. If the download goes first, local becomes y and
            // the upload sends y back; if the upload goes first, remote becomes x and the download
            // fetches x. In turns, both ends finish equal either way.
            case Pair::DownloadBesideUpload: {
                const fs::path here = local_ / ("p" + n);
                test::write_text(here, x);
                test::write_text(s.disk("p" + n), y);
                s.hand_over();
                const std::string there = s.named("p" + n);
                replies = at_once([&] { return transfer("sftp_download", s.first, id_a, there, here); },
                                  [&] { return transfer("sftp_upload", s.second, id_b, there, here); });
                expected_local = {"p" + n};
                expected_remote = {"p" + n};
                check = [&, here, n] {
                    const std::string local_bytes = read_text(here);
                    const auto got = which(local_bytes, x, y);
                    EXPECT_TRUE(got == "x" || got == "y") << got;
                    // Needed besides the check above: if the two ran side by side they could swap
                    // the contents, local y and remote x, each whole but different. Comparing
                    // inside EXPECT_TRUE keeps the file contents out of a failure message.
                    EXPECT_TRUE(local_bytes == read_text(s.disk("p" + n))) << "the two ends differ";
                };
                break;
            }
            case Pair::TwoRemoteCopies: {
                test::write_text(s.disk("x" + n), x);
                test::write_text(s.disk("y" + n), y);
                s.hand_over();
                const std::string target = s.named("t" + n);
                // The sessions are crossed, so each serves once as source and once as destination.
                // With two addresses this means the target is written once through the relay and
                // once directly.
                replies = at_once([&] { return copy(s.first, s.second, id_a, s.named("x" + n), target); },
                                  [&] { return copy(s.second, s.first, id_b, s.named("y" + n), target); });
                // The local list stays empty: a copy between servers may leave nothing in the
                // local folder.
                expected_remote = {"t" + n, "x" + n, "y" + n};
                check = [&, n] {
                    const auto got = which(read_text(s.disk("t" + n)), x, y);
                    EXPECT_TRUE(got == "x" || got == "y") << got;
                };
                break;
            }
        }
        // Both have to succeed: the transfer that comes second must wait its turn, not be refused.
        EXPECT_TRUE(replies.first.ok) << replies.first.error;
        EXPECT_TRUE(replies.second.ok) << replies.second.error;
        check();
        // No temporary file stays behind on either side.
        EXPECT_EQ(testing::names_in(local_), expected_local);
        // An empty name gives the server folder itself.
        EXPECT_EQ(testing::names_in(s.disk("")), expected_remote);
        for (const auto& name : testing::names_in(testing::use_private_temp_folder()))
            EXPECT_FALSE(name.starts_with("quillora_r2r_")) << name;
        // Once both calls have answered, neither may still hold or wait for a file.
        EXPECT_EQ(transfer_targets().keys(), 0u);
        // The next case compares whole folder listings, so a t1 left here would fail case 2, which
        // expects x2 and y2 locally.
        for (const auto& name : testing::names_in(local_)) fs::remove(local_ / name);
        for (const auto& name : testing::names_in(s.disk(""))) fs::remove(s.disk(name));
        // Sessions are closed while the relay still stands; dropping it first would cut the second
        // session's connection under it.
        EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
        relay_.reset();
    }
}

// One server behind two addresses is one server: an upload through a relay to the peers' sshd is
// held mid-file (the relay frozen), and another transfer of that file through the direct address
// waits for it instead of writing beside it or reading half of it.
TEST_F(OneTarget, OneServerBehindTwoAddressesTakesTurnsAtAFile) {
    // Large enough that the upload is still running when its first MiB is seen on disk, which
    // leaves about 31 MiB to hold back.
    constexpr std::uint64_t kHeldSize = 32 * kMiB;
    const std::string x = testing::pattern_bytes(kHeldSize);
    const std::string y(x.rbegin(), x.rend());
    enum class Other { Upload, ServerCopy, Download };
    struct Case {
        const char* label;
        Other other;
    };
    const Case cases[] = {
        {"an upload", Other::Upload},
        {"a copy on the server", Other::ServerCopy},
        {"a download", Other::Download},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Files stay between rounds, so the number keeps each target new. With a reused name,
        // written() would see the previous round's 32 MiB at once and the relay would be frozen
        // too early.
        const std::string n = std::to_string(++round);
        test::TcpRelay relay(std::chrono::milliseconds(25));
        ASSERT_NE(relay.port(), 0);
        const std::string relayed = connect_port(relay.port());
        const std::string direct = connect();
        ASSERT_FALSE(relayed.empty() || direct.empty());
        test::write_text(local_ / ("x" + n), x);
        test::write_text(local_ / ("y" + n), y);
        test::write_text(remote() / ("y" + n), y);
        give_to_server(remote());
        const fs::path target = remote() / ("t" + n);
        const fs::path fetched = local_ / ("fetched" + n);
        // A future from std::async blocks in its destructor until its call ends. If an assertion
        // left the test while the relay was frozen, the held upload could not end and that wait
        // would hang.
        std::future<CommandReply> held, other;
        // Declared after the calls, so it thaws the relay before they are waited for.
        struct Thaw {
            const test::TcpRelay& relay;
            ~Thaw() { relay.thaw(); }
        } thaw{relay};

        held = std::async(std::launch::async, [&] {
            return transfer("sftp_upload", relayed, "held-" + n, target.string(), local_ / ("x" + n), kHeldSize);
        });
        std::error_code ec;
        // Reads the growing file from the server's disk, under its final name; a file that does
        // not exist yet counts as 0 bytes.
        auto written = [&] { return fs::exists(target, ec) ? fs::file_size(target, ec) : 0; };
        for (int i = 0; i < 60'000 && written() < kMiB; ++i) std::this_thread::sleep_for(1ms);
        relay.freeze();
        ASSERT_GE(written(), kMiB) << "the held upload did not start";
        // Asked after the freeze: if the upload had already ended, nothing would hold the file and
        // the rest would prove nothing.
        ASSERT_EQ(held.wait_for(0s), std::future_status::timeout) << "the held upload ended before it was held";

        other = std::async(std::launch::async, [&, n]() -> CommandReply {
            const std::string id = "other-" + n;
            switch (c.other) {
                case Other::Upload:
                    return transfer("sftp_upload", direct, id, target.string(), local_ / ("y" + n), kHeldSize);
                case Other::ServerCopy:
                    // One session serves as both ends, and the source is the y planted in the
                    // server folder.
                    return copy(direct, direct, id, (remote() / ("y" + n)).string(), target.string(), kHeldSize);
                case Other::Download: return transfer("sftp_download", direct, id, target.string(), fetched, kHeldSize);
            }
            return {};
        });
        // The other one waits for the file, or (the fault) runs to its end while the upload is held.
        for (int i = 0; i < 60'000 && transfer_targets().waiting() == 0; ++i)
            if (other.wait_for(1ms) == std::future_status::ready) break;
        relay.thaw();

        const auto held_reply = held.get();
        const auto other_reply = other.get();
        EXPECT_TRUE(held_reply.ok) << held_reply.error;
        EXPECT_TRUE(other_reply.ok) << other_reply.error;
        // Here the order is fixed, unlike in the first test: the held upload had the file first.
        // So a download must fetch all of x, while an upload or a copy comes last and leaves y. A
        // download that had not waited would have fetched a part and match neither.
        if (c.other == Other::Download) {
            EXPECT_EQ(which(read_text(target), x, y), "x");
            EXPECT_EQ(which(read_text(fetched), x, y), "x");
        } else {
            EXPECT_EQ(which(read_text(target), x, y), "y");
        }
        EXPECT_EQ(transfer_targets().keys(), 0u);
        EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

// The first download holds the file while the server keeps its RETR waiting; the second, to the
// same local file, waits for it and ends when cancelled. The first then ends whole.
TEST_F(OneTarget, ATransferWaitingForItsFileEndsWhenCancelled) {
    const std::string first = testing::pattern_bytes(kMiB), second(first.rbegin(), first.rend());
    std::promise<void> release;
    // A shared future, so that the hook can wait on it more than once, should the same command
    // arrive again.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> told = false;
    std::optional<testing::FakeFtpServer> fake;
    fake.emplace(testing::FakeFtpServer::Options{
        .files = {{"/data/first.bin", first}, {"/data/second.bin", second}},
        .hook = [&](testing::FakeFtpServer::Connection&, const std::string& line) -> std::optional<std::string> {
            if (line == "RETR /data/first.bin") {
                // Setting a promise twice throws, so the flag lets just the first arrival of the
                // command report.
                if (!told.exchange(true)) entered.set_value();
                released.wait();
            }
            // No reply of its own: once released, the server carries on with the file as usual,
            // which is how the first download can end whole.
            return std::nullopt;
        }});
    struct Release {
        std::promise<void>& release;
        bool done = false;
        void now() {
            // Runs both by hand below and from the destructor; the flag makes the second call do
            // nothing, where setting the promise again would throw.
            if (!std::exchange(done, true)) release.set_value();
        }
        ~Release() { now(); }
    } let_go{release};
    const std::string ftp = connect_ftp(fake->port(), "u", "p");
    ASSERT_FALSE(ftp.empty());
    const fs::path target = local_ / "one.bin";

    auto download = [&](std::string id, std::string path) {
        json::object args{{"sessionId", ftp}, {"transferId", id}, {"remotePath", path}, {"localPath", target.string()}};
        // The arguments are copied into the task because this lambda returns while the download is
        // still running. Both downloads use the same session and the same local path.
        return std::async(std::launch::async, [this, args] { return call("sftp_download", json::serialize(args)); });
    };
    auto holder = download("holder", "/data/first.bin");
    // The second download may start only when the first is known to be at its RETR; otherwise it
    // could take the file itself and the roles would be swapped.
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
    auto waiter = download("waiter", "/data/second.bin");
    for (int i = 0; i < 60'000 && transfer_targets().waiting() != 1; ++i) std::this_thread::sleep_for(1ms);
    // Proves that the cancel below reaches a transfer still in the queue, not one already running.
    ASSERT_EQ(transfer_targets().waiting(), 1u);

    ASSERT_TRUE(call("sftp_cancel_transfer", R"({"transferId":"waiter"})").ok);
    // Noted before the release, since afterwards the waiter could end simply because the file came
    // free. The release then comes before the assertion, so that a failure does not leave the test
    // waiting for a holder that cannot finish.
    const bool answered = waiter.wait_for(60s) == std::future_status::ready;
    let_go.now();
    ASSERT_TRUE(answered) << "the waiting transfer did not end when cancelled";
    EXPECT_EQ(waiter.get().error, "Transfer cancelled by user");

    auto held = holder.get();
    EXPECT_TRUE(held.ok) << held.error;
    // The cancelled download must leave no trace: the target is exactly the first file, with
    // nothing beside it in the folder.
    EXPECT_TRUE(read_text(target) == first);
    EXPECT_EQ(testing::names_in(local_), std::vector<std::string>{"one.bin"});
    EXPECT_EQ(transfer_targets().keys(), 0u);
}

}  // namespace
}  // namespace quillora
