#include "shell/gpu.hpp"

namespace quillora::shell {

bool has_gpu_render_node(const std::filesystem::path& devices) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace quillora::shell
