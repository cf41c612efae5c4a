#pragma once
// The tests' TCP relay (tests/tools/tcp_relay.cpp) between us and the peers' sshd: a link with
// latency in each direction, and, when asked, one that drops once the server sent some bytes. A
// frozen relay holds every connection through it where it stands until it is thawed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/peers_env.hpp"
#include "support/port_child.hpp"

namespace quillora::test {

class TcpRelay {
public:
    explicit TcpRelay(std::chrono::milliseconds delay, std::optional<std::uint64_t> cut_after = std::nullopt)
        : child_(arguments(delay, cut_after)) {}

    std::uint16_t port() const { return child_.port_number(); }
    void freeze() const { child_.signal(SIGSTOP); }
    void thaw() const { child_.signal(SIGCONT); }

private:
    static std::vector<std::string> arguments(std::chrono::milliseconds delay, std::optional<std::uint64_t> cut_after) {
        std::vector<std::string> args{std::string(QUILLORA_BINARY_DIR) + "/tcp-relay", peer("SSH_HOST"),
                                      peer("SSH_PORT"), std::to_string(delay.count())};
        if (cut_after) args.push_back(std::to_string(*cut_after));
        return args;
    }

    PortChild child_;
};

}  // namespace quillora::test
