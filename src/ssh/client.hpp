// Host-key trust: the known-hosts file, the questions put to the user and their answers.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sinks.hpp"

namespace quillora {

struct HostKeyEntry {
    std::string algorithm;
    std::string fingerprint;
};
BOOST_DESCRIBE_STRUCT(HostKeyEntry, (), (algorithm, fingerprint))

// A question to the user about a server's key.
struct HostKeyPrompt {
    std::string request_id;
    std::string host;
    std::uint16_t port = 0;
    std::string algorithm;
    std::string fingerprint;
    std::string status;  // "unknown" or "changed"
    std::optional<std::string> old_fingerprint;
};
BOOST_DESCRIBE_STRUCT(HostKeyPrompt, (), (request_id, host, port, algorithm, fingerprint, status, old_fingerprint))

// Where the questions go: each prompt, and then its request id once that question is no longer
// waited for (answered from any window, or out of time), so every window can close its dialog of it.
struct HostKeySink {
    Sink<HostKeyPrompt> prompt;
    Sink<std::string> prompt_ended;
};

// Store key ("host:port") to the trusted keys of that server, in the order they were added.
using KnownHostsMap = std::map<std::string, std::vector<HostKeyEntry>>;

struct KnownHostsFile {
    KnownHostsMap hosts;
    // The file exists and holds something, but could not be read or parsed.
    bool unreadable = false;
};

struct HostKeyLookup {
    enum class Kind { Match, Unknown, Changed };
    Kind kind = Kind::Unknown;
    std::string stored_fingerprint;  // for Changed
};

// What the server presented, described as the user compares it with `ssh-keygen -l`.
struct ServerKey {
    std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
    std::string fingerprint;  // "SHA256:" + unpadded Base64 of the blob's SHA-256
    bool operator==(const ServerKey&) const = default;
};

std::string known_host_key(std::string_view host, std::uint16_t port);
Result<std::filesystem::path> known_hosts_path();
// Missing, empty or unparsable files give no keys; never fails.
KnownHostsFile load_known_hosts(const std::filesystem::path& path);
std::string serialize_known_hosts(const KnownHostsMap& hosts);
Status save_known_hosts(const KnownHostsMap& hosts, const std::filesystem::path& path);
// Each reads the file afresh under one process-wide lock (blocking; run on the blocking pool).
Result<HostKeyLookup> check_known_host(const std::string& store_key, const std::string& algorithm,
                                       const std::string& fingerprint);
// An unreadable file is first moved aside, so keys it may still hold are never written over.
Status add_known_host(const std::string& store_key, const std::string& algorithm, const std::string& fingerprint);

// Hands the answer to the waiting question; false when the id is unknown or no longer waited for.
bool take_host_key_waiter(const std::string& request_id, bool answer);

// The refusal of a server whose key is not the one trusted for it.
inline constexpr const char* kHostKeyChanged =
    "Host key verification failed: the server's key has changed and was not accepted.";

// What the host-key check of one connect needs and leaves behind.
struct SshClientHandler {
    HostKeySink sink;
    std::string host;
    std::uint16_t port = 0;
    // True while a question is open; the connect budget stands still meanwhile.
    std::shared_ptr<std::atomic<bool>> prompt_pending;
    struct FailureSlot {
        std::mutex mutex;
        std::optional<std::string> text;
    };
    // Why the key was refused; the connect flow takes it out when the attempt fails.
    std::shared_ptr<FailureSlot> failure_message;

    void set_failure(std::string text) const;
    std::optional<std::string> take_failure() const;
};

SshClientHandler new_ssh_handler(HostKeySink sink, std::string host, std::uint16_t port);

// Accepts a known key at once; asks the user about a new or changed one. Never fails: a refusal
// leaves its reason in the handler's failure message.
awaitable<bool> check_server_key(const SshClientHandler& handler, const ServerKey& key);

}  // namespace quillora
