// One authentication request on a connection's loop, run without blocking inside libssh: a server
// that hangs up in the middle of a request (as on "Too many authentication failures") leaves
// libssh waiting out its whole time-out otherwise, and the hang-up's reason unreported.
#pragma once
#include <libssh/libssh.h>

#include <functional>

#include "core/result.hpp"

namespace quillora::ssh {

// Calls `request` until it no longer answers SSH_AUTH_AGAIN. The answer (SSH_AUTH_SUCCESS,
// _DENIED, _PARTIAL or _INFO), or the error's text: libssh's, the server's hang-up, or the step's
// time limit.
Result<int> run_auth_request(ssh_session session, const std::function<int()>& request);

}  // namespace quillora::ssh
