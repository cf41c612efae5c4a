// Whether the window composites with the GPU: only where a render node exists.
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/gpu.hpp"

using quillora::shell::has_gpu_render_node;
namespace fs = std::filesystem;

TEST(ShellGpu, OnlyARenderNodeCountsAsAGpu) {
    const fs::path root = fs::temp_directory_path() / ("quillora-gpu-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    EXPECT_FALSE(has_gpu_render_node(root / "missing"));
    EXPECT_FALSE(has_gpu_render_node(root));
    std::ofstream(root / "card0");  // a display controller alone draws nothing for us
    EXPECT_FALSE(has_gpu_render_node(root));
    std::ofstream(root / "renderD128");
    EXPECT_TRUE(has_gpu_render_node(root));
    fs::remove_all(root);
}
