// An account on an SSH server, the server named by the SHA-256 fingerprint of the host key it
// showed at connect rather than by the address it was reached at (a forwarded port, a name and
// its IP reach one server).
#pragma once
#include <compare>
#include <string>

namespace quillora {

struct ServerAccount {
    std::string host_key_fingerprint;
    std::string username;

    auto operator<=>(const ServerAccount&) const = default;
};

}  // namespace quillora
