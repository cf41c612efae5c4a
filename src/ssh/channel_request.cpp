/*
 * Sorts libssh's return codes into request replies and lets go of channels without waiting for the
 * server.
 */
#include "ssh/channel_request.hpp"

namespace quillora {

RequestReply request_reply(ssh_session session, int rc) {
    if (rc == SSH_OK) return RequestReply::Granted;
    if (rc == SSH_AGAIN) return RequestReply::Pending;
    // The error code is the session's latest, so it has to be read right after the call that
    // returned rc.
    if (ssh_get_error_code(session) == SSH_REQUEST_DENIED && ssh_is_connected(session)) return RequestReply::Refused;
    return RequestReply::Failed;
}

void release_channel(ssh_channel& channel, ssh_channel_callbacks callbacks, bool send_close) {
    ssh_remove_channel_callbacks(channel, callbacks);
    if (send_close) {
        ssh_session session = ssh_channel_get_session(channel);
        ssh_set_blocking(session, 0);
        ssh_channel_close(channel);
        ssh_set_blocking(session, 1);
    }
    ssh_channel_free(channel);
    channel = nullptr;
}

}  // namespace quillora
