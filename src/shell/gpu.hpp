// Whether the machine has a GPU the web view's compositor can draw with, and what follows when not.
#pragma once
#include <filesystem>
#include <span>
#include <string>

namespace quillora::shell {

// True when devices holds a GPU render node (renderD*). Without one, GL runs in software on the
// processor's cores, and compositing each frame through it costs far more than painting directly.
bool has_gpu_render_node(const std::filesystem::path& devices = "/dev/dri");

// The EGL dispatch library's driver list (JSON files, ':'-joined): ours first, then the system's
// from its driver folders, each folder's *.json in name order as the library itself would take them.
std::string egl_driver_files(const std::filesystem::path& ours, std::span<const std::filesystem::path> system_dirs);

// The description of our display-only EGL driver, built beside the executable.
std::filesystem::path display_only_egl_driver();

// Without a GPU nothing of ours paints with GL, yet at start GTK and the engine's window side open
// a software GL display (with a render thread per core) and the web process an EGL display; each
// loads Mesa with LLVM (tens of MiB). Sets the environment that keeps them from it, before the
// display opens. What the user set stays; our EGL driver is listed only when the user chose no EGL
// drivers and it is there.
void skip_gl_display_without_gpu(const std::filesystem::path& devices = "/dev/dri",
                                 const std::filesystem::path& egl_driver = display_only_egl_driver());

}  // namespace quillora::shell
