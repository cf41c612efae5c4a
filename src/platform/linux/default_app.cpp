#include "platform/default_app.hpp"

#include "platform/process.hpp"

namespace quillora::platform {

Status open_with_default_app(const std::filesystem::path& path) {
    // Absolute, so the opener never reads the path as an option or a URL.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return fail(error.message());
    auto started = start_detached(ProcessSpec{{"xdg-open", absolute.string()}, std::nullopt});
    if (!started) return fail(started.error());
    return {};
}

}  // namespace quillora::platform
