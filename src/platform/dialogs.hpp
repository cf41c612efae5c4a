// Native open and save dialogs. They have no owner window and are not modal, so the main window
// stays usable; the calling task waits for the choice without holding a worker thread.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// The chosen path, or empty when the user cancelled. The window shows the dialog through the
// function it registered; without one (a program with no window) this fails at once.
awaitable<FileDialogOutcome> show_file_dialog(FileDialogRequest request);

// The window registers its native dialog at start-up; an empty function takes it back.
using NativeFileDialog = std::function<awaitable<FileDialogOutcome>(FileDialogRequest)>;
void register_native_file_dialog(NativeFileDialog dialog);

// Tests put a fake chooser in place of the native one; an empty function restores it.
using FileChooser = std::function<FileDialogOutcome(const FileDialogRequest&)>;
void set_file_chooser(FileChooser chooser);

// The user's downloads folder, when one is configured and exists.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace quillora::platform
