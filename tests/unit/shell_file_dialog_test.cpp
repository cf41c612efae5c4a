// The window's native file dialog: its extension patterns in GTK's own matcher, and its refusal
// when no loop runs the window or no display can show it.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "shell/file_dialog.hpp"
#include "support/recording_app.hpp"

namespace quillora::shell {
namespace {

// The rows fix what an extension means: glob characters inside one are taken literally, so "a*b"
// shows x.a*b but not x.axxb, while an extension that is just "*" shows everything. An empty
// extension still needs the dot, so "dot." matches and "none" does not.
TEST(DialogFilters, PatternsMatchExtensionsWhateverTheCaseInGtksMatcher) {
    struct Case {
        const char* extension;
        const char* name;
        bool shown;
    } cases[] = {
        {"json", "a.json", true},   {"json", "B.JSON", true}, {"json", "c.Json", true},     {"json", "json", false},
        {"json", "d.jsonx", false}, {"json", "e.txt", false}, {"*", "anything", true},      {"*", "UPPER.TXT", true},
        {"", "dot.", true},         {"", "none", false},      {"tar.gz", "x.TAR.GZ", true}, {"a*b", "x.a*b", true},
        {"a*b", "x.axxb", false},   {"[x]", "f.[x]", true},   {"[x]", "f.x", false},
    };
    for (const auto& c : cases) {
        GtkFileFilter* filter = gtk_file_filter_new();
        // A new filter carries a floating reference; sinking it makes this loop the owner, so the
        // unref below frees it.
        g_object_ref_sink(filter);
        gtk_file_filter_add_pattern(filter, extension_pattern(c.extension).c_str());
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.extension << " / " << c.name;
        g_object_unref(filter);
    }
}

TEST(DialogWithoutDesktop, FailsAtOnceWithoutALoopAndWithoutADisplay) {
    AppState state;
    quillora::testing::RecordingApp app;
    register_native_file_dialog();
    auto reply = quillora::invoke(state, app, "pick_key_file", std::string_view("{}"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Cannot show the file dialog: the window's main loop is not running");

    // A loop runs, but no display was ever opened.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The loop needs its own thread because g_main_loop_run blocks. Waiting until it reports
    // running matters twice: the call could otherwise meet the first error again, and a quit sent
    // before the run starts would be lost, leaving join() stuck.
    std::thread runner([loop] { g_main_loop_run(loop); });
    while (!g_main_loop_is_running(loop)) std::this_thread::yield();
    reply = quillora::invoke(state, app, "save_file_dialog", std::string_view(R"({"content":"x"})"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Cannot show the file dialog: no display is available");
    g_main_loop_quit(loop);
    runner.join();
    g_main_loop_unref(loop);
    // The registration outlives this test's locals, so an empty one replaces it for whatever runs
    // next in the process.
    platform::register_native_file_dialog({});
}

}  // namespace
}  // namespace quillora::shell
