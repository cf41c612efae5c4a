#include "shell/app.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "core/app.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "shell/a11y_bus.hpp"
#include "shell/app_context.hpp"
#include "shell/file_dialog.hpp"
#include "shell/glib_log.hpp"
#include "shell/gpu.hpp"
#include "shell/icon.hpp"
#include "shell/shell.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib";
constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    std::optional<shell::EmbeddedAssetTable> assets;
    std::optional<shell::ApplicationContext> context;
};

// The context is built on a thread of its own with a large stack, and waited for at once.
shell::ApplicationContext build_context_on_startup_thread(shell::EmbeddedAssetTable assets) {
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStartupStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* job = static_cast<ContextJob*>(arg);
            try {
                job->context.emplace(shell::build_app_context(std::move(*job->assets)));
            } catch (...) {
                job->context.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack");
    pthread_setname_np(thread, "build_context");
    pthread_join(thread, nullptr);
    if (!job.context) fatal("the application context failed during creation");
    return std::move(*job.context);
}

// Gives the window "main" its icon; a missing window or a failure changes nothing.
void setup_hook(shell::Shell& shell) {
    GtkWindow* window = shell.window("main");
    if (!window) return;
    auto pixels = shell::window_icon_rgba();
    GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, shell::kIconSize, shell::kIconSize,
                                                shell::kIconSize * 4);
    g_bytes_unref(bytes);
    if (!icon) return;
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
}

// Milliseconds since 1970: a start-up measurement puts the shell's steps on its own clock.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag) return true;
    return false;
}

}  // namespace

int run(int argc, char** argv) {
    const double entered = wall_ms();
    // A page that stops reading a channel must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    const bool automation = has_flag(argc, argv, "--automation");
    // WebKit opens its inspector port whenever this is set; only a driver that started us may use it.
    if (!automation) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // The page is painted by the CPU and only composited with GL: GL painting holds caches of tens
    // of MiB (often in a software GL) for a page of text and boxes. Without a compositor (WebKit's
    // other way to save this) WebKit 2.50's window died under sustained repaints.
    platform::set_own_environment("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    shell::skip_gl_display_without_gpu();
    // After the last change to our environment: its thread reads the environment.
    shell::start_accessibility_bus_early();

    AppState state;
    shell::ApplicationContext context =
        build_context_on_startup_thread(shell::EmbeddedAssetTable(shell::embedded_asset_data()));

    if (auto ok = init_logging(LogOptions{platform::log_dir(), stdout}); !ok) {
        std::fprintf(stderr, "error while running application: %s\n", ok.error().c_str());
        return 1;
    }
    shell::route_glib_logging();
    g_set_prgname(context.product_name.c_str());
    g_set_application_name(context.windows.front().title.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        log_error(kTarget, "cannot open the display");
        std::fprintf(stderr, "error while running application: cannot open the display\n");
        return 1;
    }
    const double display_open = wall_ms();

    shell::Shell shell(context, state, shell::ShellOptions{automation});
    shell::register_native_file_dialog();
    // Ctrl+C and a polite kill end the loop like closing the window, so the clean-up runs.
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(
            sig,
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    shell.create_windows();
    setup_hook(shell);
    // The page has been asked for by now; the marks are when this function began and the display opened.
    log_info(kTarget, "Quillora {} started (ms: main={:.1f} display={:.1f})", context.version, entered, display_open);
    gtk_main();

    // The exit event: the same clean-up on every path (window closed, exit_app, signal).
    stop_background_work(state);
    const int code = shell.exit_code();
    log_info(kTarget, "Quillora exiting with code {}", code);
    shutdown_logging();
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still hold sessions open; the process ends here, as the loop did.
    std::_Exit(code);
}

}  // namespace quillora
