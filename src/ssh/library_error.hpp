// libssh's error text for a session. It may carry the server's own words (its disconnect message,
// its version line), so it reaches logs, events and replies only as printable text.
#pragma once
#include <libssh/libssh.h>

#include <string>

#include "core/text.hpp"

namespace quillora {

inline std::string ssh_error_text(ssh_session session) { return printable_text(ssh_get_error(session)); }

}  // namespace quillora
