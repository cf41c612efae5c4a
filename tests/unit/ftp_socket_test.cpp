// The transport alone: reads, writes, end of stream, and the deadline on every wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "ftp/socket.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 whose one accepted connection is handed to `serve`.
class OneShotServer {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. Listening starts before the thread does, so a client may connect as soon as
    // the constructor returns.
    explicit OneShotServer(std::function<void(int)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // `serve` is captured by copy, since the parameter is gone once the constructor returns.
        thread_ = std::thread([this, serve] {
            int c = ::accept(fd_, nullptr, nullptr);
            // A negative result is how the thread ends when the destructor shuts the listener down
            // before a client came.
            if (c < 0) return;
            serve(c);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept, which close alone need not do. The join
    // then waits for `serve` to return, so whatever `serve` captured by reference has to outlive
    // the server.
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

FtpDeadline in(std::chrono::milliseconds d) { return FtpClock::now() + d; }

// A failed read also ends the loop and returns the text so far, so a caller that cares how the
// stream ended must read once more. The 5 seconds start afresh with every read.
std::string read_to_end(FtpSocket& socket) {
    std::string all;
    char buffer[16];
    for (;;) {
        auto n = socket.read_some(buffer, in(5s));
        if (!n || *n == 0) return all;
        all.append(buffer, *n);
    }
}

TEST(FtpSocket, WritesReadsAndSeesTheEndOfTheStream) {
    // Declared outside the block so that the server's destructor joins its thread before `got` is
    // compared.
    std::string got;
    {
        OneShotServer server([&](int fd) {
            char buffer[64];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            got.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            ::send(fd, "reply text", 10, 0);
        });
        auto socket = FtpSocket::connect("127.0.0.1", server.port(), in(5s));
        ASSERT_TRUE(socket) << socket.error().text;
        EXPECT_EQ((*socket)->peer_address().to_string(), "127.0.0.1");
        ASSERT_TRUE((*socket)->write_all("hello", in(5s)));
        EXPECT_EQ(read_to_end(**socket), "reply text");
        // the end stays the end
        char c;
        auto after = (*socket)->read_some({&c, 1}, in(5s));
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, 0u);
    }
    EXPECT_EQ(got, "hello");
}

TEST(FtpSocket, ASilentPeerTimesOutAndStaysBroken) {
    std::promise<void> release;
    auto released = release.get_future();
    // The wait holds the connection open without sending. Its 10 seconds bound the join if an
    // assertion leaves the test before `release` is set.
    OneShotServer server([&](int) { released.wait_for(10s); });
    auto socket = FtpSocket::connect("127.0.0.1", server.port(), in(5s));
    ASSERT_TRUE(socket);
    char buffer[8];
    auto n = (*socket)->read_some(buffer, in(100ms));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, FtpErrorKind::Timeout);
    EXPECT_TRUE(is_lost_connection(n.error()));
    // One byte and a full second would be enough for a healthy connection; the write has to fail
    // with the earlier read's timeout.
    auto write = (*socket)->write_all("x", in(1s));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, FtpErrorKind::Timeout);
    release.set_value();
}

TEST(FtpSocket, ARaisedSessionStopEndsAWaitAndRefusesNewConnections) {
    std::promise<void> release;
    auto released = release.get_future();
    OneShotServer server([&](int) { released.wait_for(20s); });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto socket = FtpSocket::connect("127.0.0.1", server.port(), in(5s), stop);
    ASSERT_TRUE(socket);
    // raised from another thread while a read waits far past this test's own bound
    std::thread raise([&] {
        // Nothing shows from outside that the read waits: the stop comes well after it began.
        std::this_thread::sleep_for(300ms);
        stop->store(true);
    });
    char buffer[8];
    // The peer closes after 20 seconds, so a read that ignored the stop would see the end of the
    // stream, a success, and fail the check below.
    auto n = (*socket)->read_some(buffer, in(60s));
    // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
    // thread terminates the process.
    raise.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text, "Connection error: The FTP session was closed");
    EXPECT_TRUE(is_lost_connection(n.error()));
    // The listener is still open, so this refusal comes from the flag and not from the network.
    auto again = FtpSocket::connect("127.0.0.1", server.port(), in(5s), stop);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Connection error: The FTP session was closed");
    release.set_value();
}

TEST(FtpSocket, ConnectFailuresAreSocketOrTimeoutKinds) {
    // a port nobody listens on: a socket bound to it but not listening holds it, so that no
    // test running beside this one can take it meanwhile
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
    auto refused = FtpSocket::connect("127.0.0.1", ntohs(addr.sin_port), in(5s));
    ::close(held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FtpErrorKind::Socket);
    EXPECT_EQ(refused.error().text, "Connection error: Connection refused");

    // The .invalid domain is reserved and never resolves; a slow resolver may run into the
    // deadline first, hence the two accepted kinds.
    auto unresolvable = FtpSocket::connect("no-such-host.invalid", 21, in(10s));
    ASSERT_FALSE(unresolvable);
    EXPECT_TRUE(unresolvable.error().kind == FtpErrorKind::Socket ||
                unresolvable.error().kind == FtpErrorKind::Timeout);
}

}  // namespace
}  // namespace quillora
