// Channel requests whose reply libssh waits for: sent without waiting, their reply read later on
// the loop's turns. libssh keeps one pending request per channel; calling the same request
// function again while it is pending only looks for the reply, it sends nothing.
#pragma once
#include <libssh/callbacks.h>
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

// Lets go of a channel on the loop thread and clears it. Our callbacks go first: libssh keeps a
// locally freed channel until the server's close and must not call us then. With `send_close`
// the close goes out without waiting on a server that may be gone; libssh sends it with the
// next packets.
void release_channel(ssh_channel& channel, ssh_channel_callbacks callbacks, bool send_close);

}  // namespace quillora
