// The display-only EGL driver, loaded by the system's EGL dispatch library as the web process
// loads it: a surfaceless display that initialises without loading any GL, and clean refusals for
// everything that needs a context.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Set before the first EGL call, which is when the dispatch library reads its driver list.
class OnlyOurDriver : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", QUILLORA_BINARY_DIR "/egl/quillora_egl.json", 1);
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OnlyOurDriver);

std::string mapped_files() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str();
}

EGLDisplay surfaceless() { return eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr); }

}  // namespace

TEST(ShellEglDriver, TheSurfacelessDisplayInitialisesWithoutLoadingGl) {
    EGLDisplay display = surfaceless();
    ASSERT_NE(display, EGL_NO_DISPLAY) << std::hex << eglGetError();
    EGLint major = 0, minor = 0;
    ASSERT_TRUE(eglInitialize(display, &major, &minor)) << std::hex << eglGetError();
    EXPECT_EQ(major * 10 + minor, 15);
    EXPECT_STREQ(eglQueryString(display, EGL_EXTENSIONS), "");
    const std::string maps = mapped_files();
    EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
    EXPECT_EQ(maps.find("libLLVM"), std::string::npos);
    EXPECT_TRUE(eglTerminate(display));
}

TEST(ShellEglDriver, WhatNeedsAContextIsRefusedWithAnError) {
    EGLDisplay display = surfaceless();
    ASSERT_TRUE(eglInitialize(display, nullptr, nullptr));
    EXPECT_TRUE(eglBindAPI(EGL_OPENGL_ES_API));
    EGLint count = -1;
    EXPECT_TRUE(eglGetConfigs(display, nullptr, 0, &count));
    EXPECT_EQ(count, 0);
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    count = -1;
    EXPECT_TRUE(eglChooseConfig(display, wanted, nullptr, 0, &count));
    EXPECT_EQ(count, 0);

    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
    EXPECT_EQ(eglCreateContext(display, nullptr, EGL_NO_CONTEXT, attributes), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);  // read once, then cleared
    EXPECT_EQ(eglCreatePbufferSurface(display, nullptr, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
    EXPECT_EQ(eglCreateSync(display, EGL_SYNC_FENCE, nullptr), EGL_NO_SYNC);
    EXPECT_NE(eglGetError(), EGL_SUCCESS);
    // Releasing the thread's current context always works: there never is one.
    EXPECT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_TRUE(eglReleaseThread());
    EXPECT_TRUE(eglTerminate(display));
}

// Only the surfaceless display is ours; a request for another is left to the system's drivers.
TEST(ShellEglDriver, OtherDisplaysAreNotOurs) {
    int native = 0;
    EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, &native, nullptr), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_GBM_KHR, &native, nullptr), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr), EGL_NO_DISPLAY);
}
