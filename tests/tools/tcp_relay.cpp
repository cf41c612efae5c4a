// tcp-relay: forwards TCP connections from a local port to a target, holding every chunk for a
// fixed delay in each direction (a link with latency, since this kernel has no netem), and, when
// asked, cutting each connection once the target has sent a number of bytes (a link that drops).
// With --ftp the target is a plain FTP server: each passive reply it sends (227 or 229) is
// rewritten to name a port of the relay's own, which carries that data connection with the same
// delay.
//
// usage: tcp-relay [--ftp] TARGET_HOST TARGET_PORT DELAY_MS [CUT_AFTER_BYTES]
// Prints the port it listens on (127.0.0.1), then serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
};

// One direction: a reader queues chunks stamped with their release time, a writer sends them
// when due. Shutting the write side tells the far end, as a real link would.
// `rewrite`, when given, sees the stream as whole lines, each with its "\n", and gives what goes on.
using LineRewrite = std::function<std::string(const std::string&)>;

void pump(int from, int to, std::chrono::milliseconds delay, long long cut_after, const LineRewrite& rewrite = {}) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Chunk> queue;
    bool ended = false;
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return ended || !queue.empty(); });
            if (queue.empty()) break;
            Chunk chunk = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(chunk.due);
            std::size_t sent = 0;
            while (sent < chunk.bytes.size()) {
                ssize_t n = ::send(to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            lock.lock();
        }
        ::shutdown(to, SHUT_WR);
    });
    long long forwarded = 0;
    std::vector<char> buffer(256 * 1024);
    std::string pending;  // a line not yet ended, when lines are rewritten
    for (;;) {
        ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (cut_after >= 0 && forwarded + n > cut_after) n = static_cast<ssize_t>(cut_after - forwarded);
        forwarded += n;
        std::vector<char> bytes(buffer.begin(), buffer.begin() + n);
        if (rewrite) {
            pending.append(bytes.begin(), bytes.end());
            bytes.clear();
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = rewrite(pending.substr(0, end + 1));
                bytes.insert(bytes.end(), line.begin(), line.end());
            }
        }
        {
            std::lock_guard lock(mutex);
            queue.push_back({Clock::now() + delay, std::move(bytes)});
        }
        ready.notify_one();
        if (cut_after >= 0 && forwarded >= cut_after) {
            ::shutdown(from, SHUT_RDWR);
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        // The end of a stream whose lines are rewritten need not be a line.
        if (!pending.empty())
            queue.push_back({Clock::now() + delay, std::vector<char>(pending.begin(), pending.end())});
        ended = true;
    }
    ready.notify_one();
    writer.join();
}

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listener on a free port of 127.0.0.1, and that port; -1 when none could be had.
int listen_locally(std::uint16_t& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    port = ntohs(local.sin_port);
    return listener;
}

// Both directions of one accepted connection, until both ends are done.
void relay(int client, sockaddr_in target, std::chrono::milliseconds delay, long long cut_after,
           const LineRewrite& rewrite) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(client);
        ::close(server);
        return;
    }
    no_delay(client);
    no_delay(server);
    std::thread up([&] { pump(client, server, delay, -1); });
    pump(server, client, delay, cut_after, rewrite);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up.join();
    ::close(client);
    ::close(server);
}

// One data connection through a port of its own, taken within 30 s or given up.
void relay_data_once(int listener, sockaddr_in target, std::chrono::milliseconds delay) {
    pollfd ready{listener, POLLIN, 0};
    const int client = ::poll(&ready, 1, 30'000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    if (client >= 0) relay(client, target, delay, -1, {});
}

// The numbers between the reply's parentheses, split at `separator`: "127,0,0,1,195,80" or
// "|||50000|". None past a number of more than five digits.
std::optional<std::vector<int>> numbers_in_parentheses(const std::string& line, char separator) {
    const std::size_t open = line.find('('), close = line.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::vector<int> numbers;
    std::string digits;
    for (std::size_t i = open + 1; i <= close; ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9') {
            if (digits.size() == 5) return std::nullopt;
            digits += c;
        } else if (c == separator || c == ')') {
            if (!digits.empty()) numbers.push_back(std::stoi(digits));
            digits.clear();
        } else {
            return std::nullopt;
        }
    }
    return numbers;
}

// A passive reply of the server, rewritten to a port of the relay's that leads to the server's.
std::string rewrite_passive(const std::string& line, sockaddr_in server, std::chrono::milliseconds delay) {
    int port = -1;
    if (line.starts_with("227 ")) {
        if (auto n = numbers_in_parentheses(line, ','); n && n->size() == 6 && (*n)[4] < 256 && (*n)[5] < 256)
            port = (*n)[4] * 256 + (*n)[5];
    } else if (line.starts_with("229 ")) {
        if (auto n = numbers_in_parentheses(line, '|'); n && n->size() == 1) port = n->front();
    }
    if (port <= 0 || port > 65535) return line;
    std::uint16_t ours = 0;
    const int listener = listen_locally(ours);
    if (listener < 0) return line;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    std::thread(relay_data_once, listener, server, delay).detach();
    if (line.starts_with("227"))
        return "227 Entering Passive Mode (127,0,0,1," + std::to_string(ours / 256) + "," + std::to_string(ours % 256) +
               ").\r\n";
    return "229 Entering Extended Passive Mode (|||" + std::to_string(ours) + "|)\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    const bool ftp = argc > 1 && std::string(argv[1]) == "--ftp";
    if (ftp) {
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: tcp-relay [--ftp] TARGET_HOST TARGET_PORT DELAY_MS [CUT_AFTER_BYTES]\n");
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) return 2;
    const std::chrono::milliseconds delay(std::atoi(argv[3]));
    const long long cut_after = argc == 5 ? std::atoll(argv[4]) : -1;

    std::uint16_t port = 0;
    const int listener = listen_locally(port);
    if (listener < 0) {
        std::perror("tcp-relay");
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    LineRewrite rewrite;
    if (ftp) rewrite = [target, delay](const std::string& line) { return rewrite_passive(line, target, delay); };
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::thread(relay, client, target, delay, cut_after, rewrite).detach();
    }
}
