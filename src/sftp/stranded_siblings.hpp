// Siblings of replaced files that a lost connection kept on the server, where no request could
// remove them any more: remembered by server account (in memory), and removed as soon as a
// session to that account is connected again, then forgotten.
#pragma once
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "ssh/session.hpp"

namespace quillora {

// Remembers `path`, left on the server `ssh` reached, whose connection was lost before it went.
void remember_stranded_sibling(AppState& state, const SshSession& ssh, std::string path);

// Starts removing what was remembered for the account `ssh` reached, beside whatever else runs,
// and returns at once. Exactly each remembered path goes, and only while it is a plain file there
// (a link is left as it is); what cannot be removed is only logged.
void remove_stranded_siblings(AppState& state, std::shared_ptr<SshSession> ssh);

}  // namespace quillora
