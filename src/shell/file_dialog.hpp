// The window's open and save dialogs: GtkFileChooserNative on the GTK main loop.
#pragma once
#include <string>
#include <string_view>

namespace quillora::shell {

// Registers the native dialog with the platform layer; the window does this at start-up.
void register_native_file_dialog();

// The chooser's pattern for one extension, matching whatever the letter case: "json" gives
// "*.[jJ][sS][oO][nN]".
std::string extension_pattern(std::string_view extension);

}  // namespace quillora::shell
