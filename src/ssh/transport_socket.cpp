#include "ssh/transport_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <thread>

namespace quillora::ssh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVersionStart = "SSH-";
// A line longer than this, or more text than kMaxPreamble before the version, is no SSH server.
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxPreamble = 64 * 1024;
// Some servers wait for the client's version line before they send anything: after this long
// without a word, libssh sends ours and reads what follows itself.
constexpr std::chrono::milliseconds kFirstWordsWait{1500};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// 1 when ready, 0 on time-out, -1 on error (errno set).
int wait_for(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    for (;;) {
        int rc = ::poll(&entry, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

Result<int> connect_one(const addrinfo& address, Clock::time_point deadline) {
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) return fail(std::strerror(errno));
    int error = 0;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            int ready = wait_for(fd, POLLOUT, remaining_ms(deadline));
            socklen_t length = sizeof error;
            if (ready <= 0)
                error = ready == 0 ? ETIMEDOUT : errno;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error) {
        ::close(fd);
        return fail(std::strerror(error));
    }
    return fd;
}

// Reads off the lines before the version line; leaves the version line for libssh.
Status skip_preamble(int fd, Clock::time_point deadline) {
    std::size_t skipped = 0;
    bool heard = false;
    char buffer[kMaxLine];
    for (;;) {
        int ready =
            wait_for(fd, POLLIN,
                     heard ? remaining_ms(deadline) : std::min(remaining_ms(deadline), int(kFirstWordsWait.count())));
        if (ready < 0) return fail(std::strerror(errno));
        if (ready == 0) return {};  // silent: libssh waits on
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return {};  // closed or failed: libssh finds and reports it
        heard = true;
        PreambleScan scan = scan_preamble(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (scan.lines > 0) {
            if (::recv(fd, buffer, scan.lines, 0) != static_cast<ssize_t>(scan.lines))
                return fail(std::strerror(errno));
            skipped += scan.lines;
        }
        if (scan.version_begins) return {};
        if (skipped > kMaxPreamble || (scan.lines == 0 && static_cast<std::size_t>(n) == sizeof buffer))
            return fail("the server sent no SSH version line");
        if (scan.lines == 0) {
            // A line still coming: the same bytes would be peeked at once again.
            if (remaining_ms(deadline) == 0) return fail("the server sent no SSH version line");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

PreambleScan scan_preamble(std::string_view received) {
    PreambleScan scan;
    std::string_view rest = received;
    for (;;) {
        if (rest.starts_with(kVersionStart)) {
            scan.version_begins = true;
            return scan;
        }
        if (rest.size() < kVersionStart.size() && kVersionStart.starts_with(rest)) return scan;  // too early to tell
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return scan;
        scan.lines += end + 1;
        rest.remove_prefix(end + 1);
    }
}

Result<int> open_transport_socket(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return fail(fmt::format("Failed to resolve hostname {} ({})", host, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    Result<int> connected = fail("no address");
    for (const addrinfo* address = found; address; address = address->ai_next) {
        connected = connect_one(*address, deadline);
        if (connected) break;
    }
    if (!connected) return connected;
    const int fd = *connected;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (auto skipped = skip_preamble(fd, deadline); !skipped) {
        ::close(fd);
        return fail(skipped.error());
    }
    // libssh works on blocking sockets, as it leaves its own after connecting them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace quillora::ssh
