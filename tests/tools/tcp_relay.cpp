// tcp-relay: forwards TCP connections from a local port to a target, holding every chunk for a
// fixed delay in each direction (a link with latency, since this kernel has no netem), and, when
// asked, cutting each connection once the target has sent a number of bytes (a link that drops).
//
// usage: tcp-relay TARGET_HOST TARGET_PORT DELAY_MS [CUT_AFTER_BYTES]
// Prints the port it listens on (127.0.0.1), then serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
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
void pump(int from, int to, std::chrono::milliseconds delay, long long cut_after) {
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
    for (;;) {
        ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (cut_after >= 0 && forwarded + n > cut_after) n = static_cast<ssize_t>(cut_after - forwarded);
        forwarded += n;
        {
            std::lock_guard lock(mutex);
            queue.push_back({Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
        }
        ready.notify_one();
        if (cut_after >= 0 && forwarded >= cut_after) {
            ::shutdown(from, SHUT_RDWR);
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    ready.notify_one();
    writer.join();
}

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: tcp-relay TARGET_HOST TARGET_PORT DELAY_MS [CUT_AFTER_BYTES]\n");
        return 2;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) return 2;
    const std::chrono::milliseconds delay(std::atoi(argv[3]));
    const long long cut_after = argc == 5 ? std::atoll(argv[4]) : -1;

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        std::perror("tcp-relay");
        return 1;
    }
    std::printf("%d\n", ntohs(local.sin_port));
    std::fflush(stdout);
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            ::close(server);
            continue;
        }
        no_delay(client);
        no_delay(server);
        std::thread([client, server, delay, cut_after] {
            std::thread up([&] { pump(client, server, delay, -1); });
            pump(server, client, delay, cut_after);
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
            up.join();
            ::close(client);
            ::close(server);
        }).detach();
    }
}
