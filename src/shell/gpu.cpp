#include "shell/gpu.hpp"

#include <glib.h>

namespace quillora::shell {

bool has_gpu_render_node(const std::filesystem::path& devices) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

void skip_gl_display_without_gpu(const std::filesystem::path& devices) {
    if (has_gpu_render_node(devices)) return;
    // GDK probes GLX for its visuals when the display opens.
    g_setenv("GDK_GL", "disable", FALSE);
    // The DMA-BUF renderer is for composited frames, which are off without a GPU.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Else the engine asks GL which render node to hand its web process; there is none, and with the
    // DMA-BUF renderer off nothing opens the one named here.
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
}

}  // namespace quillora::shell
