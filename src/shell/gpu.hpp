// Whether the machine has a GPU the web view's compositor can draw with, and what follows when not.
#pragma once
#include <filesystem>

namespace quillora::shell {

// True when devices holds a GPU render node (renderD*). Without one, GL runs in software on the
// processor's cores, and compositing each frame through it costs far more than painting directly.
bool has_gpu_render_node(const std::filesystem::path& devices = "/dev/dri");

// Without a GPU nothing in our process paints with GL, yet GTK and the engine's window side open a
// software GL display at start: it loads Mesa with LLVM (tens of MiB) and a render thread per core.
// Sets the environment that keeps them from it, before the display opens; what the user set stays.
void skip_gl_display_without_gpu(const std::filesystem::path& devices = "/dev/dri");

}  // namespace quillora::shell
