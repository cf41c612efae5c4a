// Whether the machine has a GPU the web view's compositor can draw with.
#pragma once
#include <filesystem>

namespace quillora::shell {

// True when devices holds a GPU render node (renderD*). Without one, GL runs in software on the
// processor's cores, and compositing each frame through it costs far more than painting directly.
bool has_gpu_render_node(const std::filesystem::path& devices = "/dev/dri");

}  // namespace quillora::shell
