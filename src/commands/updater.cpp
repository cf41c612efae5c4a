// app_check_for_updates and app_download_and_install_update: both talk HTTPS through a blocking
// client, so they run on the blocking pool. app_cancel_update_download is answered in the dispatcher.
#include "commands/sinks.hpp"
#include "core/command.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/settings.hpp"

namespace quillora {
namespace {

// The member names double as the JSON keys of the call; a member left out of the describe list
// below would be neither checked nor read.
struct InstallUpdateArgs {
    std::string downloadUrl;
    std::string version;
};
BOOST_DESCRIBE_STRUCT(InstallUpdateArgs, (), (downloadUrl, version))

awaitable<Result<Reply>> app_check_for_updates(CommandContext, NoArgs) {
    auto check = [] { return check_for_updates(update_settings(), QUILLORA_VERSION); };
    auto result = co_await run_blocking(std::move(check));
    // Two results are nested: the outer one comes from run_blocking, the inner one from the check
    // itself. Both must hold before ** reaches the value.
    if (!result) co_return fail(result.error());
    if (!*result) co_return fail(result->error());
    co_return Reply::value(**result);
}

awaitable<Result<Reply>> app_download_and_install_update(CommandContext ctx, InstallUpdateArgs args) {
    // The job owns its strings, moved out of args, and carries a sink made here, so it uses
    // neither ctx nor args on the pool's thread.
    auto download = [sink = update_sink(ctx.app), url = std::move(args.downloadUrl),
                     version = std::move(args.version)] {
        return download_and_install_update(sink, update_settings(), url, version, QUILLORA_VERSION);
    };
    auto result = co_await run_blocking(std::move(download));
    if (!result) co_return fail(result.error());
    if (!*result) co_return fail(result->error());
    co_return Reply::value(**result);
}

// Must run before the command table is first read, since declaring a command after that throws.
const bool registered = [] {
    register_command<NoArgs>("app_check_for_updates", app_check_for_updates);
    register_command<InstallUpdateArgs>("app_download_and_install_update", app_download_and_install_update);
    return true;
}();

}  // namespace
}  // namespace quillora
