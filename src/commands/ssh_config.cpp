// ssh_list_config_hosts: the host entries of ~/.ssh/config, read afresh on every call.
#include <fmt/format.h>

#include "core/command.hpp"
#include "platform/folders.hpp"
#include "ssh/ssh_config.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> list_config_hosts(CommandContext, NoArgs) {
    // Reading the file blocks, so it goes through run_blocking. That gives two layers of result:
    // the outer one for the task, the inner one for the read.
    auto done = co_await run_blocking([]() -> Result<std::string> {
        // An exception becomes an inner failure with the same prefix the outer failure gets below.
        try {
            auto home = platform::home_dir();
            if (!home) return fail("Could not determine user home directory");
            auto hosts = ssh::read_ssh_config_hosts(*home, ssh::default_login_name());
            if (!hosts) return fail(std::move(hosts.error()));
            // The hosts are turned into JSON inside the task, so the reply just passes finished
            // text on.
            return to_json(*hosts);
        } catch (...) {
            return fail(
                fmt::format("Failed to read SSH config task: {}", describe_exception(std::current_exception())));
        }
    });
    if (!done) co_return fail(fmt::format("Failed to read SSH config task: {}", done.error()));
    if (!*done) co_return fail(std::move(done->error()));
    co_return Reply::json_text(std::move(**done));
}

const bool registered = [] {
    register_command<NoArgs>("ssh_list_config_hosts", list_config_hosts);
    return true;
}();

}  // namespace
}  // namespace quillora
