// Which function shows a file dialog: a test's fake chooser, else the window's native dialog.
#include "platform/dialogs.hpp"

#include <mutex>

namespace quillora::platform {
namespace {

constexpr const char* kNoWindow = "Cannot show the file dialog: no window is open";

// Guards the two functions below, which are replaced and copied only while it is held.
std::mutex g_mutex;
FileChooser g_chooser;
NativeFileDialog g_native;

}  // namespace

void register_native_file_dialog(NativeFileDialog dialog) {
    std::lock_guard guard(g_mutex);
    g_native = std::move(dialog);
}

void set_file_chooser(FileChooser chooser) {
    std::lock_guard guard(g_mutex);
    g_chooser = std::move(chooser);
}

awaitable<FileDialogOutcome> show_file_dialog(FileDialogRequest request) {
    FileChooser chooser;
    NativeFileDialog native;
    {
        // Copies are taken so that the mutex is released before either function runs. A lock kept
        // across the co_await would block every registration until the user had chosen; a function
        // replaced meanwhile takes effect from the next dialog.
        std::lock_guard guard(g_mutex);
        chooser = g_chooser;
        native = g_native;
    }
    if (chooser) co_return chooser(request);
    if (!native) co_return fail(kNoWindow);
    co_return co_await native(std::move(request));
}

}  // namespace quillora::platform
