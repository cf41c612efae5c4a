// get_system_fonts: the font list, built on a blocking worker on every call.
#include <fmt/format.h>

#include "core/command.hpp"
#include "platform/fonts.hpp"

namespace quillora {
namespace {

// Builds the font list on a worker and turns exceptions into results, so every failure caught here
// gets the same message prefix.
awaitable<Result<Reply>> get_system_fonts(CommandContext, NoArgs) {
    auto build = []() -> Result<std::vector<platform::SystemFont>> {
        try {
            return platform::list_system_fonts();
        } catch (...) {
            return fail(describe_exception(std::current_exception()));
        }
    };
    auto fonts = co_await run_blocking(std::move(build));
    if (fonts && *fonts) co_return Reply::value(**fonts);
    // Reached when either layer failed: if the worker delivered a result, the cause is the inner
    // error, otherwise it is the worker's own.
    std::string cause = fonts ? fonts->error() : fonts.error();
    co_return fail(fmt::format("Failed to fetch system fonts: {}", cause));
}

const bool registered = [] {
    register_command<NoArgs>("get_system_fonts", get_system_fonts);
    return true;
}();

}  // namespace
}  // namespace quillora
