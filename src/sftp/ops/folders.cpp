#include "sftp/ops/folders.hpp"

#include <fmt/format.h>

#include <optional>

#include "sftp/ops/folder_plan.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

namespace {

// MKDIR with the server's default attributes, one after another: nothing when it made the
// folder, else its refusal (the folder exists, no permission, no parent, a lost session). A server
// that did not answer within `limit` gets no more of them.
awaitable<void> run_plan(SftpSession& session, FolderPlan& plan,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    while (auto folder = plan.next()) {
        sftp::Encoder mkdir = [folder = std::move(*folder)](std::uint32_t id) {
            return sftp::encode_mkdir(id, folder);
        };
        auto reply = co_await session.request(std::move(mkdir), limit);
        if (sftp::is_timeout(reply)) co_return;
        auto made = sftp::expect_ok(reply);
        plan.answer(made ? std::nullopt : std::optional<std::string>(std::move(made.error())));
    }
}

// A refused folder may only have been there already; the first one that is not there is the
// failure.
awaitable<Status> confirm_folders(SftpSession& session, const FolderPlan& plan) {
    for (const auto& [folder, refusal] : plan.unmade()) {
        sftp::Encoder stat = [folder](std::uint32_t id) { return sftp::encode_stat(id, folder); };
        auto attrs = sftp::expect_attrs(co_await session.request(std::move(stat), sftp_transfer::answer_limit()));
        if (!attrs || !attrs->is_dir())
            co_return fail(fmt::format("Failed to create remote directory '{}': {}", folder, refusal));
    }
    co_return Status{};
}

}  // namespace

awaitable<void> create_remote_dir(SftpSession& session, std::string path,
                                  std::optional<std::chrono::milliseconds> limit) {
    FolderPlan plan({std::move(path)});
    co_await run_plan(session, plan, limit);
}

awaitable<Status> make_remote_dir(SftpSession& session, std::string path) {
    FolderPlan plan({std::move(path)});
    co_await run_plan(session, plan, sftp_transfer::answer_limit());
    co_return co_await confirm_folders(session, plan);
}

awaitable<Status> batch_create_remote_dirs(SftpSession& session, std::vector<std::string> paths) {
    FolderPlan plan(std::move(paths));
    co_await run_plan(session, plan, sftp_transfer::answer_limit());
    co_return co_await confirm_folders(session, plan);
}

}  // namespace quillora
