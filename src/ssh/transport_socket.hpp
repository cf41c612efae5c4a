// The TCP connection under an SSH transport. It is opened here rather than by libssh because
// servers may send lines of text before their version line, and libssh takes only lines of up to
// 127 bytes there: those lines are read off the socket before libssh is given it.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora::ssh {

// What the bytes a server sent first hold: `lines` bytes of whole lines that come before the
// version line, and whether the version line itself has begun.
struct PreambleScan {
    std::size_t lines = 0;
    bool version_begins = false;
};
PreambleScan scan_preamble(std::string_view received);

// Resolves and connects within `limit`, with TCP no-delay, then reads off what the server sent
// before its version line. A blocking socket; the caller owns it. Errors are texts for the user.
Result<int> open_transport_socket(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace quillora::ssh
