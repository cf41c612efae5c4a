// The real chooser under a private X server: a GTK loop runs on a thread of its own, as the
// window's loop does, the native dialog is registered as the window registers it, and the "user"
// picks a file or cancels. Runs inside with-keyring.sh --display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "shell/file_dialog.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GtkLoop {
public:
    GtkLoop() {
        thread_ = std::thread([this] {
            bool ok = gtk_init_check(nullptr, nullptr);
            loop_ = g_main_loop_new(nullptr, FALSE);
            ready_.set_value(ok);
            if (ok) g_main_loop_run(loop_);
        });
        ok_ = ready_.get_future().get();
        while (ok_ && !g_main_loop_is_running(loop_)) std::this_thread::yield();
    }
    ~GtkLoop() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    bool ok() const { return ok_; }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::promise<bool> ready_;
    bool ok_ = false;
};

// The visible chooser window with this title, if it is up yet. GTK thread only.
GtkWidget* find_chooser(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
            title == (gtk_window_get_title(GTK_WINDOW(widget)) ?: ""))
            found = widget;
    }
    g_list_free(windows);
    return found;
}

// Answers the chooser from inside GTK, as its own buttons would: select `path` (empty: cancel)
// and respond once the selection has landed.
struct InProcessUser {
    std::string title;
    std::string path;
};

gboolean drive_chooser(gpointer data) {
    auto* user = static_cast<InProcessUser*>(data);
    GtkWidget* dialog = find_chooser(user->title);
    if (!dialog) return G_SOURCE_CONTINUE;
    if (user->path.empty()) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        delete user;
        return G_SOURCE_REMOVE;
    }
    gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool landed = selected && user->path == selected;
    g_free(selected);
    if (!landed) {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), user->path.c_str());
        return G_SOURCE_CONTINUE;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    delete user;
    return G_SOURCE_REMOVE;
}

gboolean start_driver(gpointer data) {
    g_timeout_add(50, drive_chooser, data);
    return G_SOURCE_REMOVE;
}

struct ChooserTest : ::testing::Test {
    AppState state;
    quillora::testing::RecordingApp app;
    fs::path dir;

    void SetUp() override {
        char pattern[] = "/tmp/quillora-chooser-XXXXXX";
        dir = ::mkdtemp(pattern);
        shell::register_native_file_dialog();
    }
    void TearDown() override {
        platform::register_native_file_dialog({});
        fs::remove_all(dir);
    }

    std::future<CommandReply> call_async(std::string name, std::string args) {
        return std::async(std::launch::async,
                          [this, name, args] { return quillora::invoke(state, app, name, std::string_view(args)); });
    }
};

TEST_F(ChooserTest, PicksARealFileAndReadsIt) {
    GtkLoop loop;
    ASSERT_TRUE(loop.ok()) << "no X display";
    const fs::path file = dir / "pick-me.txt";
    std::ofstream(file) << "picked ✓";

    auto reply = call_async("pick_and_read_file", R"({"filterName":"Text","filterExt":"TXT"})");
    g_main_context_invoke(nullptr, start_driver, new InProcessUser{"Select File", file.string()});
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    CommandReply answer = reply.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.json, "\"picked ✓\"");
}

TEST_F(ChooserTest, ACancelledSaveWritesNothingAndAnswersNull) {
    GtkLoop loop;
    ASSERT_TRUE(loop.ok()) << "no X display";
    auto reply = call_async("save_file_dialog", R"({"defaultName":"export.json","content":"x"})");
    g_main_context_invoke(nullptr, start_driver, new InProcessUser{"Save File", ""});
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    CommandReply answer = reply.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.json, "null");
}

}  // namespace
}  // namespace quillora
