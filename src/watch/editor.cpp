/*
 * Turns an editor preference into a program name and opens a file with it, or with the desktop's
 * default application when there is no usable preference or the program does not start. An error
 * therefore comes only from that last resort.
 */
#include "watch/editor.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/text.hpp"
#include "platform/default_app.hpp"
#include "platform/process.hpp"

namespace quillora {

std::optional<std::string> editor_command(const std::optional<std::string>& preference) {
    if (!preference) return std::nullopt;
    const std::string_view trimmed = trim_unicode_space(*preference);
    if (trimmed.empty() || trimmed == "default") return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases{{
        {"vscode", "code"},
        {"code", "code"},
        {"cursor", "cursor"},
        {"zed", "zed"},
        {"sublime", "subl"},
        {"subl", "subl"},
        {"notepad++", "notepad++"},
        {"notepad", "notepad"},
    }};
    // Matching is exact and case-sensitive: " sublime " is trimmed and gives "subl", while
    // "VSCode" matches no alias and is returned as written.
    for (const auto& [alias, command] : kAliases)
        if (trimmed == alias) return std::string(command);
    // The text stays one program name; it is not split into arguments.
    return std::string(trimmed);
}

Status open_in_editor(const std::filesystem::path& file, const std::optional<std::string>& preference) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    // If the absolute path could not be formed, the editor is skipped and the default application
    // gets the path as given.
    if (auto command = editor_command(preference); command && !ec) {
        // An editor that cannot start is no error: the default application takes over.
        if (platform::start_detached(platform::ProcessSpec{{*command, absolute.string()}, std::nullopt})) return {};
    }
    if (auto opened = platform::open_with_default_app(file); !opened)
        return fail(fmt::format("Failed to open file in default app: {}", opened.error()));
    return {};
}

}  // namespace quillora
