// An EGL driver for the EGL dispatch library (libglvnd) with one surfaceless display, no configs
// and no contexts. The web engine's web process opens an EGL display when its page is made, even
// where it paints with the CPU and never draws with GL; every Mesa driver loads LLVM for it (about
// 40 MiB resident, 8 MiB private). This driver answers that display without loading anything; what
// it does not answer (another platform) goes on to the system's drivers.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <cstring>

namespace {

// The one display: its address is the handle.
char g_display;
// The handle is only compared, never read through, so it needs no object behind it and stays the
// same for the life of the process.
EGLDisplay display_handle() { return static_cast<EGLDisplay>(&g_display); }
bool is_ours(EGLDisplay display) { return display == display_handle(); }

// One error per thread, as EGL keeps it: a failure on one thread does not show up in another's
// eglGetError.
thread_local EGLint g_error = EGL_SUCCESS;

// Returns EGL_FALSE so that a call with a boolean answer can record its error and return in one
// expression. Calls that answer with a handle drop this result and return their own "none" value.
EGLBoolean fail(EGLint error) {
    g_error = error;
    return EGL_FALSE;
}
// The error for a call on a display: EGL_BAD_DISPLAY unless it is ours, else the given one.
EGLint error_on(EGLDisplay display, EGLint error) { return is_ours(display) ? error : EGL_BAD_DISPLAY; }

// Handed to the dispatch library through vendor_string; the list below goes to applications
// through query_string.
constexpr const char* kPlatformExtensions = "EGL_MESA_platform_surfaceless";
constexpr const char* kClientExtensions = "EGL_EXT_platform_base EGL_KHR_platform_base EGL_MESA_platform_surfaceless";

// Claims a display only for the surfaceless platform with the default native display. Anything
// else gets EGL_NO_DISPLAY without an error being recorded, which leaves the dispatch library free
// to ask another driver.
EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib*) {
    if (platform == EGL_PLATFORM_SURFACELESS_MESA && native == EGL_DEFAULT_DISPLAY) return display_handle();
    return EGL_NO_DISPLAY;
}
// Answers the dispatch library and also decides bind_api, so the two cannot disagree. OpenVG is
// turned down.
EGLBoolean supports_api(EGLenum api) { return api == EGL_OPENGL_ES_API || api == EGL_OPENGL_API; }
const char* vendor_string(int name) {
    return name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS ? kPlatformExtensions : nullptr;
}

// Keeps no state, so a repeated call gives the same answer. EGL lets either version pointer be
// null, hence the separate checks.
EGLBoolean initialize(EGLDisplay display, EGLint* major, EGLint* minor) {
    if (!is_ours(display)) return fail(EGL_BAD_DISPLAY);
    if (major) *major = 1;
    if (minor) *minor = 5;
    return EGL_TRUE;
}
// Nothing was allocated, so there is nothing to free, and the handle can be initialized again
// afterwards.
EGLBoolean terminate(EGLDisplay display) { return is_ours(display) ? EGL_TRUE : fail(EGL_BAD_DISPLAY); }
const char* query_string(EGLDisplay display, EGLint name) {
    // EGL allows this one query without a display. It has to come before the ownership check,
    // which would answer it with EGL_BAD_DISPLAY.
    if (display == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) return kClientExtensions;
    if (!is_ours(display)) {
        g_error = EGL_BAD_DISPLAY;
        return nullptr;
    }
    switch (name) {
        case EGL_VENDOR: return "Quillora (display only)";
        case EGL_VERSION: return "1.5";
        case EGL_CLIENT_APIS: return "OpenGL_ES OpenGL";
        case EGL_EXTENSIONS: return "";
        default: g_error = EGL_BAD_PARAMETER; return nullptr;
    }
}
// Reading clears the error: after a failed call the first read gives its code and a second one
// gives EGL_SUCCESS.
EGLint get_error() {
    const EGLint error = g_error;
    g_error = EGL_SUCCESS;
    return error;
}
// The chosen API is not stored, since no context is ever created from it.
EGLBoolean bind_api(EGLenum api) { return supports_api(api) ? EGL_TRUE : fail(EGL_BAD_PARAMETER); }
EGLBoolean release_thread() { return EGL_TRUE; }
// Nothing is ever drawn through this driver, so there is no work to wait for.
EGLBoolean no_wait() { return EGL_TRUE; }

// No configs: every call that needs one fails as EGL says it must.
EGLBoolean choose_config(EGLDisplay display, const EGLint*, EGLConfig*, EGLint, EGLint* count) {
    if (!is_ours(display)) return fail(EGL_BAD_DISPLAY);
    if (!count) return fail(EGL_BAD_PARAMETER);
    *count = 0;
    // Success with a count of 0 is EGL's way to say that nothing matched; the caller's config
    // array is left untouched.
    return EGL_TRUE;
}
// The null and 0 passed on stand for parameters choose_config ignores; its display and count
// checks apply here too.
EGLBoolean get_configs(EGLDisplay display, EGLConfig*, EGLint, EGLint* count) {
    return choose_config(display, nullptr, nullptr, 0, count);
}
EGLBoolean get_config_attrib(EGLDisplay display, EGLConfig, EGLint, EGLint*) {
    return fail(error_on(display, EGL_BAD_CONFIG));
}
// The display is judged before the config: a foreign display gives EGL_BAD_DISPLAY, ours gives
// EGL_BAD_CONFIG whatever config is passed.
EGLContext create_context(EGLDisplay display, EGLConfig, EGLContext, const EGLint*) {
    fail(error_on(display, EGL_BAD_CONFIG));
    return EGL_NO_CONTEXT;
}
// Only releasing the current context can succeed: no context and no surfaces, on our display or on
// EGL_NO_DISPLAY. The order of the checks picks the error: a context together with a surface
// reports EGL_BAD_CONTEXT, a surface alone EGL_BAD_SURFACE.
EGLBoolean make_current(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    if (!is_ours(display) && display != EGL_NO_DISPLAY) return fail(EGL_BAD_DISPLAY);
    if (context != EGL_NO_CONTEXT) return fail(EGL_BAD_CONTEXT);
    if (draw != EGL_NO_SURFACE || read != EGL_NO_SURFACE) return fail(EGL_BAD_SURFACE);
    return EGL_TRUE;
}
EGLSurface create_window_surface(EGLDisplay display, EGLConfig, EGLNativeWindowType, const EGLint*) {
    fail(error_on(display, EGL_BAD_CONFIG));
    return EGL_NO_SURFACE;
}
EGLSurface create_pbuffer_surface(EGLDisplay display, EGLConfig, const EGLint*) {
    fail(error_on(display, EGL_BAD_CONFIG));
    return EGL_NO_SURFACE;
}
EGLSurface create_pixmap_surface(EGLDisplay display, EGLConfig, EGLNativePixmapType, const EGLint*) {
    fail(error_on(display, EGL_BAD_CONFIG));
    return EGL_NO_SURFACE;
}
EGLSurface create_pbuffer_from_client_buffer(EGLDisplay display, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*) {
    fail(error_on(display, EGL_BAD_CONFIG));
    return EGL_NO_SURFACE;
}
// Stands for both the window and the pixmap call in the table, whose signatures are the same.
EGLSurface create_platform_surface(EGLDisplay display, EGLConfig, void*, const EGLAttrib*) {
    fail(error_on(display, EGL_BAD_CONFIG));
    return EGL_NO_SURFACE;
}
// What takes a context or surface: none exists, so every handle is a bad one.
EGLBoolean on_context(EGLDisplay display, EGLContext) { return fail(error_on(display, EGL_BAD_CONTEXT)); }
EGLBoolean query_context(EGLDisplay display, EGLContext, EGLint, EGLint*) {
    return fail(error_on(display, EGL_BAD_CONTEXT));
}
EGLBoolean on_surface(EGLDisplay display, EGLSurface) { return fail(error_on(display, EGL_BAD_SURFACE)); }
EGLBoolean on_surface_int(EGLDisplay display, EGLSurface, EGLint) { return fail(error_on(display, EGL_BAD_SURFACE)); }
EGLBoolean on_surface_attrib(EGLDisplay display, EGLSurface, EGLint, EGLint) {
    return fail(error_on(display, EGL_BAD_SURFACE));
}
EGLBoolean query_surface(EGLDisplay display, EGLSurface, EGLint, EGLint*) {
    return fail(error_on(display, EGL_BAD_SURFACE));
}
EGLBoolean copy_buffers(EGLDisplay display, EGLSurface, EGLNativePixmapType) {
    return fail(error_on(display, EGL_BAD_SURFACE));
}
// The interval belongs to the current context's surface, and no context can be current here.
EGLBoolean swap_interval(EGLDisplay display, EGLint) { return fail(error_on(display, EGL_BAD_CONTEXT)); }
// Syncs and images need a context: none is ever made.
EGLSync create_sync(EGLDisplay display, EGLenum, const EGLAttrib*) {
    fail(error_on(display, EGL_BAD_MATCH));
    return EGL_NO_SYNC;
}
// No sync was ever handed out, so any handle passed in is an invalid parameter, here and in the
// sync calls below.
EGLBoolean destroy_sync(EGLDisplay display, EGLSync) { return fail(error_on(display, EGL_BAD_PARAMETER)); }
EGLint client_wait_sync(EGLDisplay display, EGLSync, EGLint, EGLTime) {
    fail(error_on(display, EGL_BAD_PARAMETER));
    // This call returns an EGLint status; EGL_FALSE is the failure value, apart from "satisfied"
    // and "timeout expired".
    return EGL_FALSE;
}
EGLBoolean get_sync_attrib(EGLDisplay display, EGLSync, EGLint, EGLAttrib*) {
    return fail(error_on(display, EGL_BAD_PARAMETER));
}
EGLBoolean wait_sync(EGLDisplay display, EGLSync, EGLint) { return fail(error_on(display, EGL_BAD_PARAMETER)); }
EGLImage create_image(EGLDisplay display, EGLContext, EGLenum, EGLClientBuffer, const EGLAttrib*) {
    fail(error_on(display, EGL_BAD_CONTEXT));
    return EGL_NO_IMAGE;
}
EGLBoolean destroy_image(EGLDisplay display, EGLImage) { return fail(error_on(display, EGL_BAD_PARAMETER)); }

// The function pointer has lost its type. Whoever looks it up calls it with the signature EGL
// gives that name, so each function must match that signature exactly; the compiler cannot check
// it.
struct Entry {
    const char* name;
    void* function;
};
// The cast that erases the type happens only here, which keeps the table to name and function
// pairs.
#define QUILLORA_EGL(name, fn) \
    { name, reinterpret_cast<void*>(&fn) }
// One function may serve several names when their signatures agree, as on_surface does for
// eglDestroySurface and eglSwapBuffers. A new entry point has to be listed here to be found by
// proc_address.
const Entry kEntries[] = {
    QUILLORA_EGL("eglInitialize", initialize),
    QUILLORA_EGL("eglTerminate", terminate),
    QUILLORA_EGL("eglQueryString", query_string),
    QUILLORA_EGL("eglGetError", get_error),
    QUILLORA_EGL("eglBindAPI", bind_api),
    QUILLORA_EGL("eglReleaseThread", release_thread),
    QUILLORA_EGL("eglWaitClient", no_wait),
    QUILLORA_EGL("eglWaitGL", no_wait),
    QUILLORA_EGL("eglWaitNative", no_wait),
    QUILLORA_EGL("eglChooseConfig", choose_config),
    QUILLORA_EGL("eglGetConfigs", get_configs),
    QUILLORA_EGL("eglGetConfigAttrib", get_config_attrib),
    QUILLORA_EGL("eglCreateContext", create_context),
    QUILLORA_EGL("eglDestroyContext", on_context),
    QUILLORA_EGL("eglQueryContext", query_context),
    QUILLORA_EGL("eglMakeCurrent", make_current),
    QUILLORA_EGL("eglCreateWindowSurface", create_window_surface),
    QUILLORA_EGL("eglCreatePbufferSurface", create_pbuffer_surface),
    QUILLORA_EGL("eglCreatePixmapSurface", create_pixmap_surface),
    QUILLORA_EGL("eglCreatePbufferFromClientBuffer", create_pbuffer_from_client_buffer),
    QUILLORA_EGL("eglCreatePlatformWindowSurface", create_platform_surface),
    QUILLORA_EGL("eglCreatePlatformPixmapSurface", create_platform_surface),
    QUILLORA_EGL("eglDestroySurface", on_surface),
    QUILLORA_EGL("eglSwapBuffers", on_surface),
    QUILLORA_EGL("eglQuerySurface", query_surface),
    QUILLORA_EGL("eglSurfaceAttrib", on_surface_attrib),
    QUILLORA_EGL("eglBindTexImage", on_surface_int),
    QUILLORA_EGL("eglReleaseTexImage", on_surface_int),
    QUILLORA_EGL("eglCopyBuffers", copy_buffers),
    QUILLORA_EGL("eglSwapInterval", swap_interval),
    QUILLORA_EGL("eglCreateSync", create_sync),
    QUILLORA_EGL("eglDestroySync", destroy_sync),
    QUILLORA_EGL("eglClientWaitSync", client_wait_sync),
    QUILLORA_EGL("eglGetSyncAttrib", get_sync_attrib),
    QUILLORA_EGL("eglWaitSync", wait_sync),
    QUILLORA_EGL("eglCreateImage", create_image),
    QUILLORA_EGL("eglDestroyImage", destroy_image),
};
#undef QUILLORA_EGL

// Extensions and GL functions are not ours to give: none is offered.
void* proc_address(const char* name) {
    // A linear search by exact name is enough for a table this short.
    for (const Entry& entry : kEntries)
        if (std::strcmp(entry.name, name) == 0) return entry.function;
    // Null says this driver does not have the function: "glClear", for example, matches no entry.
    return nullptr;
}
// No dispatch stub is offered for any name, so the index setter below has nothing to keep.
void* dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace

// The dispatch library looks this symbol up by name after loading the driver, so it needs C
// linkage and default visibility. It is the one way in: everything else is reached through the
// pointers it fills.
extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version, const __EGLapiExports*,
                                                                        __EGLvendorInfo*, __EGLapiImports* imports) {
    // Only the major version has to match. On a mismatch it returns before touching the imports
    // table, whose layout could then differ.
    if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
    // From here the library asks this function for displays, and finds the entry points of the
    // table above through getProcAddress.
    imports->getPlatformDisplay = get_platform_display;
    imports->getSupportsAPI = supports_api;
    imports->getVendorString = vendor_string;
    imports->getProcAddress = proc_address;
    imports->getDispatchAddress = dispatch_address;
    imports->setDispatchIndex = set_dispatch_index;
    return EGL_TRUE;
}
