/*
 * Answers two yes-or-no questions over SFTP, folding every failed request into the negative answer
 * instead of passing an error on.
 */
#include "sftp/ops/conflict.hpp"

#include "sftp/ops/common.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/sessions.hpp"
#include "ssh/session.hpp"

namespace quillora {

awaitable<ConflictInfo> remote_conflict_info(SftpSession& sftp, std::string path) {
    auto attrs = sftp::expect_attrs(co_await sftp_stat(sftp, std::move(path), sftp_transfer::answer_limit()));
    if (!attrs) co_return ConflictInfo{};
    ConflictInfo info;
    info.exists = true;
    // A size or time the server leaves out becomes 0, so 0 can also mean unknown.
    info.size = attrs->size.value_or(0);
    info.modified = attrs->times ? attrs->times->mtime : 0;
    co_return info;
}

awaitable<bool> ping_ssh_session(SshSession& session) {
    auto sftp = co_await primary_sftp(session);
    if (!sftp) co_return false;
    // REALPATH is answered with a NAME reply, hence expect_names as the test.
    sftp::Encoder encode = [](std::uint32_t id) { return sftp::encode_realpath(id, "."); };
    co_return sftp::expect_names(co_await (*sftp)->request(std::move(encode), kPingLimit)).has_value();
}

}  // namespace quillora
