/*
 * Sends a single RENAME and turns the server's answer into a Status; both paths are moved into the
 * encoder, so the error text carries the server's reason without naming them.
 */
#include "sftp/ops/rename_move.hpp"

#include <fmt/format.h>

#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

awaitable<Status> rename_remote_path(SftpSession& session, std::string old_path, std::string new_path) {
    sftp::Encoder rename = [old_path = std::move(old_path), new_path = std::move(new_path)](std::uint32_t id) {
        return sftp::encode_rename(id, old_path, new_path);
    };
    auto renamed = sftp::expect_ok(co_await session.request(std::move(rename), sftp_transfer::answer_limit()));
    if (!renamed) co_return fail(fmt::format("Failed to rename remote item: {}", renamed.error()));
    co_return Status{};
}

}  // namespace quillora
