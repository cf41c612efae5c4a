#pragma once
// The tests' TCP relay (tests/tools/tcp_relay.cpp) between us and the peers' sshd: a link with
// latency in each direction, and, when asked, one that drops once the server sent some bytes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/peers_env.hpp"

extern char** environ;

namespace quillora::test {

class TcpRelay {
public:
    explicit TcpRelay(std::chrono::milliseconds delay, std::optional<std::uint64_t> cut_after = std::nullopt) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string relay = std::string(QUILLORA_BINARY_DIR) + "/tcp-relay";
        std::vector<std::string> args{relay, peer("SSH_HOST"), peer("SSH_PORT"), std::to_string(delay.count())};
        if (cut_after) args.push_back(std::to_string(*cut_after));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (::posix_spawn(&pid_, relay.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char line[16] = {};
        if (pid_ > 0 && ::read(out[0], line, sizeof line - 1) > 0) port_ = static_cast<std::uint16_t>(std::atoi(line));
        ::close(out[0]);
    }
    ~TcpRelay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quillora::test
