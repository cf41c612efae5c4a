// The window's loop runs on another thread than the command, so the request is posted to the
// default main context and the answer comes back through a channel.
#include "shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>

#include "platform/dialogs.hpp"

namespace quillora::shell {

namespace fs = std::filesystem;
using platform::FileDialogKind;
using platform::FileDialogOutcome;
using platform::FileDialogRequest;

namespace {

// Used for both ways a request can be lost: no loop to pick it up, and a channel that ends without
// an answer.
constexpr const char* kNoMainLoop = "Cannot show the file dialog: the window's main loop is not running";
constexpr const char* kNoDisplay = "Cannot show the file dialog: no display is available";

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FileDialogOutcome)>;

// One request on its way through the main loop, carried as a raw pointer in GLib's callback data.
// show_native_dialog makes it, open_dialog takes it over and hands it to on_response, and
// whichever of the two answers also deletes it.
struct PendingDialog {
    FileDialogRequest request;
    std::shared_ptr<AnswerChannel> answer;

    // The channel has room for one answer and each request is answered once, so try_send need not
    // wait and the main thread never blocks here.
    void reply(FileDialogOutcome outcome) { answer->try_send(boost::system::error_code(), std::move(outcome)); }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Taking ownership first frees the request on every path out. chosen stays empty when the user
    // cancels or the file has no local path, so the caller gets an empty choice, not an error.
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    std::optional<fs::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(file)) {
                chosen = fs::path(path);
                g_free(path);
            }
            g_object_unref(file);
        }
    }
    pending->reply(std::move(chosen));
    // Ends the reference open_dialog got when it made the dialog and left in place so that it
    // outlives that function.
    g_object_unref(dialog);
}

// Runs on the thread that runs the default main context.
gboolean open_dialog(gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    if (!gdk_display_get_default()) {
        pending->reply(fail(kNoDisplay));
        return G_SOURCE_REMOVE;
    }
    const FileDialogRequest& request = pending->request;
    const bool save = request.kind == FileDialogKind::Save;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    for (std::size_t i = 0; i < request.filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filters[i].name.c_str());
        for (const auto& extension : request.filters[i].extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        // The first filter in the request is the one selected at the start.
        gtk_file_chooser_add_filter(chooser, filter);
        if (i == 0) gtk_file_chooser_set_filter(chooser, filter);
    }
    if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (save) {
        if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    // From here on_response owns the request and frees it with the answer, so request must not be
    // read below this line.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

awaitable<FileDialogOutcome> show_native_dialog(FileDialogRequest request) {
    GMainContext* main_context = g_main_context_default();
    // The loop that runs the window owns its context; when we can take it, nobody would ever
    // pick the request up.
    if (g_main_context_acquire(main_context)) {
        // The test must not keep the context, or no loop on another thread could run it. Acquiring
        // also succeeds on the thread that already owns the context, so a call from the loop's own
        // thread ends here too.
        g_main_context_release(main_context);
        co_return fail(kNoMainLoop);
    }
    auto answer = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor, 1);
    g_main_context_invoke(main_context, open_dialog, new PendingDialog{std::move(request), answer});
    // as_tuple turns a closed channel or a cancelled wait into an error code in the result, which
    // becomes a failed outcome instead of an exception.
    auto received = co_await answer->async_receive(asio::as_tuple(use_awaitable));
    if (std::get<0>(received)) co_return fail(kNoMainLoop);
    co_return std::move(std::get<1>(received));
}

}  // namespace

void register_native_file_dialog() { platform::register_native_file_dialog(show_native_dialog); }

// Letters become a pair of cases and glob characters are bracketed or escaped to match themselves:
// "7z" gives "*.7[zZ]" and "a?" gives "*.[aA][?]". A lone "*" stays as it is and so also matches
// names without a dot.
std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else if (c == '\\') {
            pattern += "\\\\";
        } else {
            pattern += c;
        }
    }
    return pattern;
}

}  // namespace quillora::shell
