/*
 * Repeats one libssh authentication call in non-blocking mode until it gives a final answer, so
 * that this step's own time limit ends the wait. Between calls it sleeps in poll on the session's
 * socket.
 */
#include "ssh/auth_step.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "ssh/library_error.hpp"
#include "ssh/timings.hpp"

namespace quillora::ssh {

namespace {

// Blocking mode comes back however the request ends.
struct NonBlocking {
    explicit NonBlocking(ssh_session session) : session(session) { ssh_set_blocking(session, 0); }
    ~NonBlocking() { ssh_set_blocking(session, 1); }
    ssh_session session;
};

}  // namespace

Result<int> run_auth_request(ssh_session session, const std::function<int()>& request) {
    NonBlocking mode(session);
    const auto deadline = std::chrono::steady_clock::now() + ssh_timings().blocking_step;
    auto ended = [&] {
        std::string error = ssh_error_text(session);
        return fail(error.empty() ? std::string("the server closed the connection") : error);
    };
    for (;;) {
        const int rc = request();
        if (rc == SSH_AUTH_ERROR) return ended();
        if (rc != SSH_AUTH_AGAIN) return rc;
        const int fd = ssh_get_fd(session);
        // Checked before poll, which ignores a negative descriptor and would merely sleep.
        if (!ssh_is_connected(session) || fd < 0) return ended();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the server did not answer the authentication request in time");
        // Sleeps at most 100 ms at a time: 5000 ms left gives 100, 40 left gives 40. The poll
        // result is unused, since the next request call finds out what happened.
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

}  // namespace quillora::ssh
