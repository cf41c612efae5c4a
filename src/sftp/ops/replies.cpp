/*
 * Turns a raw reply into the one result its request wanted. The expect_ functions pick out their
 * reply type and leave everything else to failure_text, which chooses between the transport's
 * error, the server's status and a generic text.
 */
#include "sftp/ops/replies.hpp"

#include "sftp/protocol/session.hpp"

namespace quillora::sftp {

std::string failure_text(const Result<ServerPacket>& reply) {
    if (!reply) return reply.error();
    if (const auto* status = std::get_if<StatusReply>(&*reply)) {
        if (status->code != static_cast<std::uint32_t>(StatusCode::Ok)) return status_text(*status);
    }
    // Also covers an OK status where data was wanted, since "OK" would make no sense as a failure
    // message.
    return kUnexpectedReply;
}

std::string status_text(const StatusReply& status) {
    return status.message.empty() ? std::string(status_message(status.code)) : status.message;
}

Status expect_ok(const Result<ServerPacket>& reply) {
    if (reply) {
        const auto* status = std::get_if<StatusReply>(&*reply);
        if (status && status->code == static_cast<std::uint32_t>(StatusCode::Ok)) return {};
    }
    return fail(failure_text(reply));
}

Result<std::string> expect_handle(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* handle = std::get_if<HandleReply>(&*reply)) return handle->handle;
    }
    return fail(failure_text(reply));
}

Result<Attributes> expect_attrs(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* attrs = std::get_if<AttrsReply>(&*reply)) return attrs->attrs;
    }
    return fail(failure_text(reply));
}

Result<std::string> expect_first_name(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* names = std::get_if<NameReply>(&*reply)) {
            // A NAME reply may hold no entries, and front() on an empty vector is undefined.
            if (names->entries.empty()) return fail(kUnexpectedReply);
            return names->entries.front().name;
        }
    }
    return fail(failure_text(reply));
}

// Recognised by its exact text, so the error must arrive here without any prefix added.
bool is_timeout(const Result<ServerPacket>& reply) { return !reply && reply.error() == kRequestTimedOut; }

}  // namespace quillora::sftp
