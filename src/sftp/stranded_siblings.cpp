/*
 * Cleans up files that a lost connection left on the server. Paths are recorded in AppState under
 * the server account; at a later connect the account's list is taken out and a background task
 * works through it one path at a time.
 */
#include "sftp/stranded_siblings.hpp"

#include <vector>

#include "core/log.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/sessions.hpp"
#include "ssh/loop.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::sftp";

// lstat looks at the path itself and does not follow it, so a link put there since fails the
// is_regular test and stays. With stat, a link to a plain file would pass.
awaitable<Status> remove_if_plain_file(SftpSession& sftp, const std::string& path) {
    auto attrs = sftp::expect_attrs(co_await sftp_lstat(sftp, path, sftp_transfer::answer_limit()));
    if (!attrs) co_return fail(std::move(attrs.error()));
    if (!attrs->is_regular()) co_return fail("it is no plain file any more");
    sftp::Encoder remove = [path](std::uint32_t id) { return sftp::encode_remove(id, path); };
    co_return sftp::expect_ok(co_await sftp.request(std::move(remove), sftp_transfer::answer_limit()));
}

awaitable<void> remove_each(std::shared_ptr<SshSession> ssh, std::vector<std::string> paths) {
    // Counted as the connection's activity, which the exit and the tests wait for.
    struct ActivityEnd {
        ~ActivityEnd() { ssh_activity_end(); }
    } activity_end;
    auto sftp = co_await primary_sftp(*ssh);
    for (const auto& path : paths) {
        // Without a session, each path is logged with the session's error and no request is sent.
        // With one, the empty text is replaced by the real outcome on the next line.
        Status removed = fail(sftp ? std::string() : sftp.error());
        if (sftp) removed = co_await remove_if_plain_file(**sftp, path);
        if (removed)
            log_info(kTarget, "Removed '{}', left by a write whose connection was lost", path);
        else
            log_warn(kTarget, "Could not remove '{}', left by a write whose connection was lost: {}", path,
                     removed.error());
    }
}

}  // namespace

void remember_stranded_sibling(AppState& state, const SshSession& ssh, std::string path) {
    log_warn(kTarget, "The connection was lost before '{}' could be removed: it goes at the next connect", path);
    state.remember_stranded_file(server_account(ssh), std::move(path));
}

void remove_stranded_siblings(AppState& state, std::shared_ptr<SshSession> ssh) {
    auto paths = state.take_stranded_files(server_account(*ssh));
    if (paths.empty()) return;
    // Begun before the task is spawned, so whoever waits for the activity to end cannot miss a
    // task that has not started yet. An empty list has returned by now, which keeps begin and end
    // paired.
    ssh_activity_begin();
    spawn_task(remove_each(std::move(ssh), std::move(paths)));
}

}  // namespace quillora
