// The copy a server makes itself with one shell command, so that no byte travels through us.
#include <fmt/format.h>

#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "remote/remote_context.hpp"
#include "ssh/exec.hpp"

namespace quillora {

namespace {
constexpr std::chrono::seconds kServerCopyLimit{900};
// cp's words when both paths name one file (a second name by a hard link, say): the streamed copy
// would then empty the very file it reads.
constexpr std::string_view kCpSameFile = "are the same file";
}  // namespace

awaitable<std::optional<Status>> server_side_copy(RemoteTransferContext& ctx, const SshSession& session) {
    std::string command = server_copy_command(ctx.src_path, ctx.dest_path);
    auto ran = co_await exec_remote(session, std::move(command), kServerCopyLimit);
    if (!ran) {
        log_warn(kRemoteToRemoteTarget, "Server-side copy unavailable ({}). Falling back to streaming copy.",
                 ran.error());
        co_return std::nullopt;
    }
    if (std::holds_alternative<ExecTimedOut>(ran->outcome))
        co_return fail(fmt::format("Server-side copy of '{}' timed out", ctx.src_path));
    // An account that runs no commands (SFTP only) answers with a refusal, whatever its status.
    if (ran->outcome == ExecOutcome{ExecExited{0}} && !ran->refused) {
        ctx.progress.complete_at(ctx.total);
        co_return Status{};
    }
    if (ran->output.find(kCpSameFile) != std::string::npos) co_return fail(std::string(kSameFile));
    log_warn(kRemoteToRemoteTarget, "Server-side copy failed ({}): {}. Falling back to streaming copy.", ran->outcome,
             trim_unicode_space(ran->output));
    co_return std::nullopt;
}

}  // namespace quillora
