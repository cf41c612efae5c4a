// libssh's error text for a session. It may carry the server's own words (its disconnect message,
// its version line), so it reaches logs, events and replies only as printable text; libssh's
// words for a server that hung up ("Socket error: Success" when the close came with the last
// data) say so plainly.
#pragma once
#include <libssh/libssh.h>

#include <string>

#include "core/text.hpp"

namespace quillora {

inline std::string ssh_error_text(ssh_session session) {
    std::string text = printable_text(ssh_get_error(session));
    if (text == "Socket error: disconnected" || text == "Socket error: Success")
        return "the server closed the connection";
    return text;
}

}  // namespace quillora
