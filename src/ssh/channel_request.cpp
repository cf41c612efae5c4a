#include "ssh/channel_request.hpp"

namespace quillora {

RequestReply request_reply(ssh_session session, int rc) {
    if (rc == SSH_OK) return RequestReply::Granted;
    if (rc == SSH_AGAIN) return RequestReply::Pending;
    if (ssh_get_error_code(session) == SSH_REQUEST_DENIED && ssh_is_connected(session)) return RequestReply::Refused;
    return RequestReply::Failed;
}

}  // namespace quillora
