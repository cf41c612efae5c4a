#pragma once
// Ports, users and paths of the real peers tests/peers/start-peers brought up, read from
// the KEY=VALUE file named by $QUILLORA_PEERS_ENV (CTest sets it; see peers.cmake).
// The peers are required, never optional: a missing file or key throws, and the test fails
// with the reason rather than passing without having talked to a server.

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace quillora::test {

// The ports of the peers' sshds, which share one host key: the usual one, one without SFTP, an
// SFTP-only account (no terminal, no commands), and one that gives each connection a single session
// channel (MaxSessions 1), so the terminal leaves no room on its connection.
inline constexpr std::array<const char*, 4> kSshdPortKeys{"SSH_PORT", "SSH_NOSFTP_PORT", "SSH_SFTPONLY_PORT",
                                                          "SSH_ONESESSION_PORT"};

inline const std::map<std::string, std::string>& peers_env() {
    static const std::map<std::string, std::string> values = [] {
        const char* path = std::getenv("QUILLORA_PEERS_ENV");
        if (path == nullptr || *path == '\0')
            throw std::runtime_error(
                "QUILLORA_PEERS_ENV is not set: run this test through ctest, "
                "which starts the peers fixture");
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error(std::string("cannot read the peers env file ") + path + ": did peers_start fail?");
        std::map<std::string, std::string> read;
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
            read[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return read;
    }();
    return values;
}

// peer("SSH_PORT") -> "40123"
inline std::string peer(const std::string& key) {
    const auto& values = peers_env();
    const auto it = values.find(key);
    if (it == values.end()) {
        // start-peers names the servers it could not start (their packages are missing)
        const auto missing = values.find("OTHER_PEERS_MISSING");
        const std::string why = missing != values.end() && !missing->second.empty()
                                    ? " (not started: " + missing->second + "; run scripts/setup-debian.sh)"
                                    : "";
        throw std::runtime_error("the peers env file has no " + key + why);
    }
    return it->second;
}

}  // namespace quillora::test
