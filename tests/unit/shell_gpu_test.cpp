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

// The variables that keep GL from loading: set only without a render node, never over the user's own.
TEST(ShellGpu, GlDisplayIsSkippedOnlyWithoutAGpuAndNeverOverTheUsersChoice) {
    const char* names[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"};
    const auto clear = [&] {
        for (const char* n : names) ::unsetenv(n);
    };
    const fs::path root = fs::temp_directory_path() / ("quillora-gpu-env-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);

    clear();
    quillora::shell::skip_gl_display_without_gpu(root);
    EXPECT_STREQ(::getenv("GDK_GL"), "disable");
    EXPECT_STREQ(::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_STREQ(::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null");

    clear();
    ::setenv("GDK_GL", "gles", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
    quillora::shell::skip_gl_display_without_gpu(root);
    EXPECT_STREQ(::getenv("GDK_GL"), "gles");
    EXPECT_STREQ(::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");

    clear();
    std::ofstream(root / "renderD128");
    quillora::shell::skip_gl_display_without_gpu(root);
    for (const char* n : names) EXPECT_EQ(::getenv(n), nullptr) << n;

    clear();
    fs::remove_all(root);
}
