// Where the dialogs start: the folder the desktop names for downloads.
#include "platform/dialogs.hpp"

#include <glib.h>

namespace quillora::platform {

namespace fs = std::filesystem;

std::optional<fs::path> downloads_dir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir || !*dir) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return fs::path(dir);
}

}  // namespace quillora::platform
