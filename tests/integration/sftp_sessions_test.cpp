// The SFTP sessions of a connection against the peers' sshd: the shared primary session, the
// extra transfer sessions, the start failure of a server without SFTP, and the request layer
// (many requests in flight, deadlines, late replies, a channel the server drops).
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <future>
#include <set>
#include <thread>

#include "sftp/protocol/codec.hpp"
#include "sftp/sessions.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::peer;
using test::run_task;

class SftpSessions : public test::SshFixture {
protected:
    std::shared_ptr<SftpSession> primary(SshSession& s) {
        auto opened = run_task(primary_sftp(s));
        EXPECT_TRUE(opened) << opened.error();
        return opened ? *opened : nullptr;
    }
};

sftp::Attributes stat_attrs(Result<sftp::ServerPacket> reply) {
    if (!reply) return {};
    auto* attrs = std::get_if<sftp::AttrsReply>(&*reply);
    return attrs ? attrs->attrs : sftp::Attributes{};
}

TEST_F(SftpSessions, ConcurrentFirstUsesShareOneOpen) {
    auto s = session(connect());
    ASSERT_TRUE(s);
    auto first = std::async(std::launch::async, [&] { return run_task(primary_sftp(*s)); });
    auto second = std::async(std::launch::async, [&] { return run_task(primary_sftp(*s)); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(primary(*s).get(), a->get());
    EXPECT_TRUE((*a)->version().supports("limits@openssh.com"));
    EXPECT_GT((*a)->read_chunk(), 32u * 1024);  // the server's limits were taken

    auto home = run_task((*a)->request([](std::uint32_t id) { return sftp::encode_realpath(id, "."); }));
    ASSERT_TRUE(home) << home.error();
    auto* names = std::get_if<sftp::NameReply>(&*home);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->entries.size(), 1u);
    EXPECT_EQ(names->entries[0].name, peer("SSH_HOME"));
}

TEST_F(SftpSessions, ManyRequestsInFlightEachGetTheirOwnReply) {
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(remote_dir_ + "/f" + std::to_string(i)) << std::string(static_cast<std::size_t>(i), 'x');
    auto s = session(connect());
    ASSERT_TRUE(s);
    auto sftp = primary(*s);
    ASSERT_TRUE(sftp);

    std::mutex mutex;
    std::map<int, std::optional<std::uint64_t>> sizes;
    std::promise<void> all;
    for (int i = 0; i < kFiles; ++i) {
        sftp->send(
            [path = remote_dir_ + "/f" + std::to_string(i)](std::uint32_t id) { return sftp::encode_stat(id, path); },
            30s,
            [&, i](Result<sftp::ServerPacket> reply) {
                bool last = false;
                {
                    std::lock_guard guard(mutex);
                    sizes[i] = stat_attrs(std::move(reply)).size;
                    last = sizes.size() == kFiles;
                }
                // Set after the lock is released: once set, the test returns and the mutex is gone.
                if (last) all.set_value();
            });
    }
    ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(sizes[i], std::optional<std::uint64_t>(i)) << "file " << i;
}

TEST_F(SftpSessions, ARequestPastItsDeadlineFailsAndItsLateReplyIsDropped) {
    // The server blocks opening a FIFO until someone writes to it: a request that cannot answer.
    const std::string fifo = remote_dir_ + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    auto s = session(connect());
    ASSERT_TRUE(s);
    auto sftp = primary(*s);
    ASSERT_TRUE(sftp);

    auto stuck = run_task(
        sftp->request([&](std::uint32_t id) { return sftp::encode_open(id, fifo, sftp::open_flags::kRead); }, 1s));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), sftp::kRequestTimedOut);

    // The server's open completes late. On a busy machine this thread may write its byte only after
    // the test has ended the session and the server its end of the FIFO: that write fails alone,
    // with SIGPIPE held off from this thread rather than ending the test.
    std::thread([fifo] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::ofstream(fifo) << "x";
    }).detach();
    auto after = run_task(sftp->request([&](std::uint32_t id) { return sftp::encode_stat(id, fifo); }, 30s));
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(std::holds_alternative<sftp::AttrsReply>(*after));
    EXPECT_TRUE(sftp->is_open());
}

TEST_F(SftpSessions, FiveTransfersOpenFourChannelsAndADeadOneIsReplaced) {
    auto s = session(connect());
    ASSERT_TRUE(s);
    std::vector<std::future<Result<std::shared_ptr<SftpSession>>>> pending;
    for (int i = 0; i < 5; ++i)
        pending.push_back(std::async(std::launch::async, [&] { return run_task(get_transfer_channel(*s)); }));
    std::vector<std::shared_ptr<SftpSession>> got;
    for (auto& f : pending) {
        auto channel = f.get();
        ASSERT_TRUE(channel) << channel.error();
        got.push_back(*channel);
    }
    std::set<SftpSession*> distinct;
    for (auto& c : got) distinct.insert(c.get());
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(s->transfer_channels->channels.size(), 4u);
    EXPECT_EQ(log_count("Opened transfer SFTP channel 4/4 for session"), 1u);

    // A packet over the server's length limit makes it drop that channel.
    auto victim = s->transfer_channels->channels[0];
    auto dropped = run_task(victim->request(
        [](std::uint32_t) {
            return sftp::Packet{0x00, 0x10, 0x00, 0x00, 0x03};
        },
        30s));
    ASSERT_FALSE(dropped);
    EXPECT_FALSE(victim->is_open());
    EXPECT_FALSE(run_task(victim->request([](std::uint32_t id) { return sftp::encode_realpath(id, "."); })));

    auto replacement = run_task(get_transfer_channel(*s));
    ASSERT_TRUE(replacement) << replacement.error();
    EXPECT_TRUE((*replacement)->is_open());
    EXPECT_NE(replacement->get(), victim.get());
    EXPECT_EQ(s->transfer_channels->channels.size(), 4u);
    for (auto& c : s->transfer_channels->channels) EXPECT_TRUE(c->is_open());
}

TEST_F(SftpSessions, AServerWithoutSftpFailsWithinTheStartLimitAndTheNextUseTriesAgain) {
    auto s = session(connect("SSH_NOSFTP_PORT"));
    ASSERT_TRUE(s);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto started = std::chrono::steady_clock::now();
        auto opened = run_task(primary_sftp(*s));
        ASSERT_FALSE(opened);
        EXPECT_TRUE(
            opened.error().starts_with("Failed to initialize SFTP session: ") ||
            opened.error() ==
                "SFTP session initialization timed out after 15s. Ensure SFTP subsystem is enabled on the server.")
            << opened.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_FALSE(s->sftp_slot->session);
    }
    EXPECT_EQ(log_count("Opening primary SFTP subsystem channel for session"), 2u);
    // No extra session can be had either, so a transfer falls back to the primary's failure.
    auto transfer = run_task(get_transfer_channel(*s));
    ASSERT_FALSE(transfer);
    EXPECT_EQ(log_count("Could not open extra transfer SFTP channel for"), 1u);
}

TEST_F(SftpSessions, RequestsFailOnceTheConnectionEnds) {
    auto id = connect();
    auto s = session(id);
    ASSERT_TRUE(s);
    auto sftp = primary(*s);
    ASSERT_TRUE(sftp);
    s.reset();
    ASSERT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + test::json_quote(id) + "}").ok);
    ASSERT_TRUE(wait_for_ssh_idle(30s));
    EXPECT_FALSE(sftp->is_open());
    auto reply = run_task(sftp->request([](std::uint32_t id) { return sftp::encode_realpath(id, "."); }));
    EXPECT_FALSE(reply);
}

}  // namespace
}  // namespace quillora
