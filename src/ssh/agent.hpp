// Authentication through a running SSH agent: the private keys stay in the agent, which makes
// every signature. On Linux the agent is the Unix socket named by SSH_AUTH_SOCK.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/loop.hpp"
#include "ssh/pubkey_auth.hpp"

namespace quillora::ssh {

struct AgentIdentity {
    std::vector<std::uint8_t> blob;  // public key or certificate, SSH wire form
    std::string comment;
    std::string key_type;  // the blob's type name, e.g. "ssh-ed25519", "ssh-rsa-cert-v01@openssh.com"

    bool is_certificate() const;
    // The type name of the key itself: a certificate's key without the certificate form.
    std::string key_algorithm() const;
};

// One connection to an agent, speaking the agent protocol. Blocking; not for the loop thread.
class AgentClient {
public:
    // Connects to the agent's socket; the error is the system's text.
    static Result<std::unique_ptr<AgentClient>> connect(const std::string& socket_path);
    ~AgentClient();
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    Result<std::vector<AgentIdentity>> list_identities();
    // One request (message type and body, without the length) and the agent's answer.
    Result<std::vector<std::uint8_t>> request(std::span<const std::uint8_t> message);

private:
    explicit AgentClient(int fd) : fd_(fd) {}
    int fd_;
};

struct OpenedAgent {
    std::unique_ptr<AgentClient> client;
    std::string connect_line;  // what the connect log says about the source
};

// The first agent source that can be opened; the error says why none could.
Result<OpenedAgent> open_agent();

// "algorithm (comment)", or the algorithm alone when the trimmed comment is empty.
std::string identity_label(std::string_view algorithm, std::string_view comment);

// The agent branch of the connect.
awaitable<Status> agent_authenticate(SshLoop& loop, const std::string& username, const ConnectLogSink& connect_log);

}  // namespace quillora::ssh
