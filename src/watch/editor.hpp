// Starting a desktop editor on a local file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora {

// The program a preference names: an alias ("vscode", "sublime", ...), else the trimmed text
// itself; none for no preference, a blank one or "default".
std::optional<std::string> editor_command(const std::optional<std::string>& preference);

// Starts the preferred editor on the file and returns at once; when it cannot start, the desktop's
// default application opens the file instead. The editor is the user's own choice: running it is
// the job, but always as [command, absolute path], never through a shell.
Status open_in_editor(const std::filesystem::path& file, const std::optional<std::string>& preference);

}  // namespace quillora
