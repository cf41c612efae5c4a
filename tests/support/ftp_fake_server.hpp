// A scripted FTP server on 127.0.0.1 for tests that need a server to misbehave on purpose:
// silent, lying about its passive address, dropping the connection, refusing commands, cutting a
// file short. Plain FTP only. Every command line it receives is recorded. RETR and STOR work on
// an in-memory table of files; SIZE is not offered.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

namespace quillora::testing {

class FakeFtpServer {
public:
    struct Connection {
        int index = 0;  // 1 for the first connection the server accepted
        int fd = -1;
        int data_listener = -1;
        std::string cwd = "/home/u";
        bool logged_in = false;
    };
    // Answers a command in its own way: the reply to send ("" sends nothing, kClose hangs up),
    // or nothing for the default behaviour.
    using Hook = std::function<std::optional<std::string>(Connection&, const std::string& line)>;
    static constexpr const char* kClose = "<close>";

    struct Options {
        bool greet = true;
        std::string greeting = "220 fake ready\r\n";
        bool epsv = true;
        std::string pasv_host = "127,0,0,1";  // what the 227 reply names
        bool mlsd = true;
        std::string list_data{};  // lines of LIST, with their line ends
        std::string mlsd_data{};
        // MLSD data per folder (the command's argument); when set it replaces mlsd_data.
        std::function<std::string(const std::string& folder)> mlsd_for{};
        std::map<std::string, std::string> files{};  // absolute path -> content
        Hook hook{};
    };

    explicit FakeFtpServer(Options options) : options_(std::move(options)) {
        listener_ = listen_any(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeFtpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            std::lock_guard guard(mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : received())
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    int count_exact(const std::string& line) const {
        auto all = received();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    int connections() const { return connections_.load(); }
    // Hangs up the control connection numbered `index`, as a server does with an idle client.
    void drop(int index) {
        std::lock_guard guard(mutex_);
        if (auto it = fds_by_index_.find(index); it != fds_by_index_.end()) ::shutdown(it->second, SHUT_RDWR);
    }
    std::optional<std::string> file(const std::string& path) const {
        std::lock_guard guard(mutex_);
        auto it = options_.files.find(path);
        if (it == options_.files.end()) return std::nullopt;
        return it->second;
    }
    static std::string absolute(const Connection& c, const std::string& path) {
        return path.starts_with('/') ? path : c.cwd + "/" + path;
    }

    // For hooks: the data of a RETR or LIST with the closing reply of the hook's choice (none when
    // empty, for a hook that then hangs up), the data connection held open `hold` after the data.
    bool send_data(Connection& c, const std::string& data, const std::string& closing = "226 done",
                   std::chrono::milliseconds hold = {}) {
        int data_fd = accept_data(c);
        if (data_fd < 0) return reply(c, "425 no data connection");
        send_text(data_fd, data);
        std::this_thread::sleep_for(hold);  // the hook asks for a data connection held open
        ::close(data_fd);
        return closing.empty() || reply(c, closing);
    }
    // For hooks: 150, then what the client sends on the data connection, at most `most` bytes (the
    // data connection is dropped there, as a server whose disk or link failed does); nothing when
    // no data connection came. The hook sends the closing reply.
    std::optional<std::string> receive_data(Connection& c, std::size_t most = std::string::npos) {
        int data_fd = accept_data(c);
        if (data_fd < 0) return std::nullopt;
        std::string content;
        char chunk[65536];
        for (ssize_t n; content.size() < most && (n = ::recv(data_fd, chunk, sizeof chunk, 0)) > 0;)
            content.append(chunk, static_cast<std::size_t>(n));
        if (content.size() > most) content.resize(most);
        ::close(data_fd);
        return content;
    }
    // For hooks: a data port opened as EPSV opens one, and the 229 reply naming it.
    std::string offer_port(Connection& c) {
        return "229 Entering Extended Passive Mode (|||" + std::to_string(open_data_listener(c)) + "|)\r\n";
    }
    // Data connections seen, by their peer address.
    std::vector<std::string> data_peers() const {
        std::lock_guard guard(mutex_);
        return data_peers_;
    }

private:
    static int listen_any(std::uint16_t& port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        return fd;
    }

    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            int index = ++connections_;
            std::lock_guard guard(mutex_);
            open_fds_.push_back(fd);
            fds_by_index_[index] = fd;
            workers_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    static void send_text(int fd, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    void serve(int fd, int index) {
        Connection c;
        c.index = index;
        c.fd = fd;
        if (options_.greet) send_text(fd, options_.greeting);
        std::string buffer;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            bool closed = false;
            while ((end = buffer.find("\r\n")) != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                {
                    std::lock_guard guard(mutex_);
                    received_.push_back(line);
                }
                if (!options_.greet) continue;
                if (!answer(c, line)) {
                    closed = true;
                    break;
                }
            }
            if (closed) break;
        }
        if (c.data_listener >= 0) ::close(c.data_listener);
        std::lock_guard guard(mutex_);
        std::erase(open_fds_, fd);
        fds_by_index_.erase(index);
        ::close(fd);
    }

    // false: hang up
    bool answer(Connection& c, const std::string& line) {
        if (options_.hook) {
            if (auto reply = options_.hook(c, line)) {
                if (*reply == kClose) return false;
                send_text(c.fd, *reply);
                return true;
            }
        }
        std::string verb = line.substr(0, line.find(' '));
        std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
        if (verb == "USER") return reply(c, "331 password please");
        if (verb == "PASS") {
            c.logged_in = true;
            return reply(c, "230 logged in");
        }
        if (verb == "TYPE" || verb == "NOOP" || verb == "PBSZ" || verb == "PROT") return reply(c, "200 ok");
        if (verb == "PWD") return reply(c, "257 \"" + c.cwd + "\" is the current directory");
        if (verb == "CWD") {
            c.cwd = arg.starts_with('/') ? arg : c.cwd + "/" + arg;
            return reply(c, "250 ok");
        }
        if (verb == "QUIT") {
            reply(c, "221 bye");
            return false;
        }
        if (verb == "EPSV") {
            if (!options_.epsv) return reply(c, "500 EPSV not understood");
            send_text(c.fd, offer_port(c));
            return true;
        }
        if (verb == "PASV") {
            std::uint16_t port = open_data_listener(c);
            return reply(c, "227 Entering Passive Mode (" + options_.pasv_host + "," + std::to_string(port / 256) +
                                "," + std::to_string(port % 256) + ")");
        }
        if (verb == "LIST") return send_data(c, options_.list_data);
        if (verb == "RETR") {
            auto content = file(absolute(c, arg));
            if (!content) return reply(c, "550 " + arg + ": No such file");
            return send_data(c, *content);
        }
        if (verb == "STOR") return receive_file(c, absolute(c, arg));
        if (verb == "MLSD") {
            if (!options_.mlsd) return reply(c, "500 MLSD not understood");
            return send_data(c, options_.mlsd_for ? options_.mlsd_for(arg) : options_.mlsd_data);
        }
        return reply(c, "502 not implemented");
    }

    bool reply(Connection& c, const std::string& text) {
        send_text(c.fd, text + "\r\n");
        return true;
    }

    std::uint16_t open_data_listener(Connection& c) {
        if (c.data_listener >= 0) ::close(c.data_listener);
        std::uint16_t port = 0;
        c.data_listener = listen_any(port);
        return port;
    }

    // 150, then the client's data connection; -1 when none came.
    int accept_data(Connection& c) {
        if (c.data_listener < 0) return -1;
        reply(c, "150 here it comes");
        pollfd p{c.data_listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return -1;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int data_fd = ::accept(c.data_listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ::close(c.data_listener);
        c.data_listener = -1;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        {
            std::lock_guard guard(mutex_);
            data_peers_.push_back(text);
        }
        return data_fd;
    }

    bool receive_file(Connection& c, const std::string& path) {
        int data_fd = accept_data(c);
        if (data_fd < 0) return reply(c, "425 no data connection");
        std::string content;
        char chunk[65536];
        for (ssize_t n; (n = ::recv(data_fd, chunk, sizeof chunk, 0)) > 0;)
            content.append(chunk, static_cast<std::size_t>(n));
        ::close(data_fd);
        {
            std::lock_guard guard(mutex_);
            options_.files[path] = std::move(content);
        }
        return reply(c, "226 stored");
    }

    Options options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::map<int, int> fds_by_index_;
    std::vector<std::string> received_;
    std::vector<std::string> data_peers_;
};

}  // namespace quillora::testing
