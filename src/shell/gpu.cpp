#include "shell/gpu.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace quillora::shell {

namespace {

// Where the EGL dispatch library looks for drivers unless told otherwise (its build's defaults).
const std::filesystem::path kSystemEglDriverDirs[] = {"/etc/glvnd/egl_vendor.d", "/usr/share/glvnd/egl_vendor.d"};

}  // namespace

bool has_gpu_render_node(const std::filesystem::path& devices) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

std::string egl_driver_files(const std::filesystem::path& ours, std::span<const std::filesystem::path> system_dirs) {
    std::string list = ours.string();
    for (const auto& dir : system_dirs) {
        std::vector<std::string> files;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") files.push_back(it->path().string());
        std::ranges::sort(files);
        for (const auto& file : files) list += ':' + file;
    }
    return list;
}

std::filesystem::path display_only_egl_driver() { return platform::executable_dir() / "egl" / "quillora_egl.json"; }

void skip_gl_display_without_gpu(const std::filesystem::path& devices, const std::filesystem::path& egl_driver) {
    if (has_gpu_render_node(devices)) return;
    // GDK probes GLX for its visuals when the display opens.
    platform::set_own_environment("GDK_GL", "disable");
    // The DMA-BUF renderer is for composited frames, which are off without a GPU.
    platform::set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // Else the engine asks GL which render node to hand its web process; there is none, and with the
    // DMA-BUF renderer off nothing opens the one named here.
    platform::set_own_environment("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
    // The web process's surfaceless display comes from our driver, which loads no GL; any other
    // display anyone asks for still comes from the system's drivers.
    std::error_code ec;
    // The user's own driver list or folders stand; set_own_environment would keep them anyway.
    if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") || std::getenv("__EGL_VENDOR_LIBRARY_DIRS") ||
        !std::filesystem::is_regular_file(egl_driver, ec))
        return;
    platform::set_own_environment("__EGL_VENDOR_LIBRARY_FILENAMES",
                                  egl_driver_files(egl_driver, kSystemEglDriverDirs).c_str());
}

}  // namespace quillora::shell
