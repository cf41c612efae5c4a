// Native open and save dialogs. They have no owner window and are not modal, so the main window
// stays usable; the calling task waits for the choice without holding a worker thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora::platform {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" is every file
};

enum class FileDialogKind { Open, Save };

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::Open;  // Open picks exactly one existing file
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> default_name;  // Save only
    std::vector<FileFilter> filters;          // the first is in force when the dialog opens
};

using FileDialogOutcome = Result<std::optional<std::filesystem::path>>;

// The chosen path, or empty when the user cancelled. Fails when no display or no running window
// main loop can show the dialog, instead of waiting for ever.
awaitable<FileDialogOutcome> show_file_dialog(FileDialogRequest request);

// Tests put a fake chooser in place of the native one; an empty function restores it.
using FileChooser = std::function<FileDialogOutcome(const FileDialogRequest&)>;
void set_file_chooser(FileChooser chooser);

// The chooser's pattern for one extension, matching whatever the letter case: "json" gives
// "*.[jJ][sS][oO][nN]".
std::string extension_pattern(std::string_view extension);

// The user's downloads folder, when one is configured and exists.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace quillora::platform
