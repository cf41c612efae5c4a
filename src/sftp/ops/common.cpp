/*
 * Wraps the session's request call for STAT and LSTAT, and unpacks NAME replies, turning a failed
 * request or any other kind of reply into a failure text.
 */
#include "sftp/ops/common.hpp"

namespace quillora {

namespace sftp {

Result<std::vector<NameEntry>> expect_names(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* names = std::get_if<NameReply>(&*reply)) return names->entries;
    }
    return fail(failure_text(reply));
}

}  // namespace sftp

awaitable<Result<sftp::ServerPacket>> sftp_stat(SftpSession& session, std::string path,
                                                std::optional<SftpClock::duration> timeout) {
    // The session supplies the request id when it encodes the packet, so the path is moved into
    // the encoder, which then owns it.
    sftp::Encoder encode = [path = std::move(path)](std::uint32_t id) { return sftp::encode_stat(id, path); };
    co_return co_await session.request(std::move(encode), timeout);
}

awaitable<Result<sftp::ServerPacket>> sftp_lstat(SftpSession& session, std::string path,
                                                 std::optional<SftpClock::duration> timeout) {
    sftp::Encoder encode = [path = std::move(path)](std::uint32_t id) { return sftp::encode_lstat(id, path); };
    co_return co_await session.request(std::move(encode), timeout);
}

}  // namespace quillora
