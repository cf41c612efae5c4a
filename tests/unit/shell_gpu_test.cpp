// Whether the window composites with the GPU: only where a render node exists.
#include <fstream>
#include <string>
#include <vector>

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

// The EGL driver list: ours first, then each system folder's descriptions in name order, as the
// dispatch library orders them itself; anything else in those folders is not a driver.
TEST(ShellGpu, EglDriverListPutsOursBeforeTheSystemsInTheirOrder) {
    const fs::path root = fs::temp_directory_path() / ("quillora-egl-list-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "etc");
    fs::create_directories(root / "share");
    for (const char* name : {"etc/20_b.json", "etc/10_a.json", "etc/README", "share/50_mesa.json"})
        std::ofstream(root / name) << "{}";
    const fs::path ours = root / "ours.json";
    struct Case {
        std::vector<fs::path> dirs;
        std::string expected;
    } cases[] = {
        {{}, ours.string()},
        {{root / "missing"}, ours.string()},
        {{root / "etc", root / "share"},
         ours.string() + ":" + (root / "etc/10_a.json").string() + ":" + (root / "etc/20_b.json").string() + ":" +
             (root / "share/50_mesa.json").string()},
        {{root / "share", root / "etc"},
         ours.string() + ":" + (root / "share/50_mesa.json").string() + ":" + (root / "etc/10_a.json").string() + ":" +
             (root / "etc/20_b.json").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(quillora::shell::egl_driver_files(ours, c.dirs), c.expected);
    fs::remove_all(root);
}

// Our display-only EGL driver is listed only without a GPU, when it is there, and when the user
// chose no EGL drivers of their own (by list or by folder).
TEST(ShellGpu, OurEglDriverIsListedOnlyWhenTheUserChoseNone) {
    constexpr const char* kFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
    constexpr const char* kDirs = "__EGL_VENDOR_LIBRARY_DIRS";
    const fs::path root = fs::temp_directory_path() / ("quillora-egl-env-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "dri");
    const fs::path ours = root / "quillora_egl.json";
    std::ofstream(ours) << "{}";
    const auto starts_with_ours = [&] {
        const char* v = ::getenv(kFiles);
        return v && std::string(v).starts_with(ours.string());
    };

    struct Case {
        const char* what;
        const char* user_files;
        const char* user_dirs;
        bool gpu;
        bool driver_built;
        bool listed;
    } cases[] = {
        {"no GPU, nothing chosen", nullptr, nullptr, false, true, true},
        {"the user's own list", "/opt/gl/vendor.json", nullptr, false, true, false},
        {"the user's own folders", nullptr, "/opt/gl", false, true, false},
        {"a GPU", nullptr, nullptr, true, true, false},
        {"our driver not built", nullptr, nullptr, false, false, false},
    };
    for (const auto& c : cases) {
        ::unsetenv(kFiles);
        ::unsetenv(kDirs);
        if (c.user_files) ::setenv(kFiles, c.user_files, 1);
        if (c.user_dirs) ::setenv(kDirs, c.user_dirs, 1);
        fs::remove(root / "dri" / "renderD128");
        if (c.gpu) std::ofstream(root / "dri" / "renderD128");
        quillora::shell::skip_gl_display_without_gpu(root / "dri", c.driver_built ? ours : root / "missing.json");
        EXPECT_EQ(starts_with_ours(), c.listed) << c.what;
        if (c.user_files) {
            EXPECT_STREQ(::getenv(kFiles), c.user_files) << c.what;
        }
    }
    ::unsetenv(kFiles);
    ::unsetenv(kDirs);
    fs::remove_all(root);
}
