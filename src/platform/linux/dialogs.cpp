// Where the dialogs start: the folder the desktop names for downloads.
#include "platform/dialogs.hpp"

#include <glib.h>

#include "core/on_demand.hpp"

namespace quillora::platform {

namespace fs = std::filesystem;

namespace {

// GLib reads the desktop's folder names: loaded on first use (a window has it loaded already).
struct FolderNames {
    OnDemandLibrary library{"libglib-2.0.so.0"};
    QUILLORA_ON_DEMAND(special_dir, g_get_user_special_dir);
};

}  // namespace

std::optional<fs::path> downloads_dir() {
    static const FolderNames glib;
    if (!glib.library.ok()) return std::nullopt;
    const char* dir = glib.special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir || !*dir) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return fs::path(dir);
}

}  // namespace quillora::platform
