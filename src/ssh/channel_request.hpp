// Channel requests whose reply libssh waits for: sent without waiting, their reply read later on
// the loop's turns. libssh keeps one pending request per channel; calling the same request
// function again while it is pending only looks for the reply, it sends nothing.
#pragma once
#include <libssh/libssh.h>

namespace quillora {

enum class RequestReply { Pending, Granted, Refused, Failed };

// What a request call of libssh answered. Refused: the server said no and the connection stands.
RequestReply request_reply(ssh_session session, int rc);

// Runs one libssh request call without blocking, and reads its answer.
template <class Call>
RequestReply request_without_waiting(ssh_session session, Call&& call) {
    ssh_set_blocking(session, 0);
    int rc = call();
    ssh_set_blocking(session, 1);
    return request_reply(session, rc);
}

}  // namespace quillora
