// What `ssh_connect` is asked to do: the server, the login and the one way to authenticate, and the
// shell's terminal. Read from the interface's JSON only; never written anywhere.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillora {

struct SshPasswordAuth {
    std::string password;
};
struct SshKeyFileAuth {
    std::string path;
    std::optional<std::string> passphrase;
};
struct SshAgentAuth {};

// Exactly one method; there is no fallback from one to another.
using SshAuthMethod = std::variant<SshPasswordAuth, SshKeyFileAuth, SshAgentAuth>;

struct SshConnectConfig {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    SshAuthMethod auth;
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    std::string term = "xterm-256color";
};
BOOST_DESCRIBE_STRUCT(SshConnectConfig, (), (host, port, username, auth, cols, rows, term))

// Reads `config` in its object or positional-array form. The error is the reader's own text
// ("missing field `host`", "unknown variant `File`, expected one of ...").
Result<SshConnectConfig> read_ssh_connect_config(const json::value& value);

// The label of the connect log's "Authenticating as" line.
std::string_view auth_method_label(const SshAuthMethod& auth);

// Normalises what the user typed in the host field: blanks, "ssh://", a user part, "[v6]:port",
// "host:port". A port that does not read leaves `port` in force.
std::pair<std::string, std::uint16_t> parse_host_input(std::string_view host, std::uint16_t port);

}  // namespace quillora
