// The window host: the GTK window "main" with its web view, the page scheme, the bridge from the
// page to the dispatcher, events and byte channels to the page, and the end of the event loop.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_wire.hpp"
#include "shell/channels.hpp"
#include "shell/downloads.hpp"
#include "shell/events.hpp"
#include "shell/reply_context.hpp"
#include "shell/shell_operations.hpp"

namespace quillora::shell {

struct ShellOptions {
    bool automation = false;  // let a WebDriver session drive the window
};

class Shell final : public AppHandle {
public:
    Shell(const ApplicationContext& context, AppState& state, ShellOptions options);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the windows of the configuration and loads their pages.
    void create_windows();
    // The window with this label, when it exists and holds only its own web view.
    GtkWindow* window(std::string_view label) const;
    int exit_code() const { return exit_code_.load(); }

    void emit_json(std::string_view event, std::string payload_json) override;
    bool send_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) override;
    ChannelOffer offer_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes,
                               std::function<void()> on_room) override;
    void request_exit(int code) override;

private:
    struct PendingReply;

    // page scheme
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request);

    // bridge
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void call_command(CommandRequest request, std::shared_ptr<PendingReply> pending);
    void add_window_operations();
    bool from_own_page() const;
    void fetch_reply_context(std::function<void(JSCContext*)> done);

    // events
    void emit_resized(int width, int height);
    void run_script(const std::string& script);

    // channels
    static gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    void deliver_channels(ChannelHub::Batch batch);
    void share_ring(std::uint64_t document);

    // window and view
    void create_web_context();
    WebKitUserContentManager* create_content_manager();
    void create_view(WebKitUserContentManager* content);
    void create_window(const WindowDescription& desc);
    static GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_window_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);

    // A button press on the view, in root coordinates.
    struct Press {
        int x = 0, y = 0;
        guint button = 1;
        guint32 time = GDK_CURRENT_TIME;
    };
    Press drag_press() const;
    static bool press_held(const Press& press);

    const ApplicationContext& context_;
    AppState& state_;
    ShellOptions options_;
    std::string token_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool view_handed_to_automation_ = false;
    bool minimized_ = false;
    std::optional<Press> last_press_;
    int last_width_ = 0, last_height_ = 0;

    ShellOperations operations_;
    ChannelHub channels_;
    ReplyContext reply_context_;
    EventQueue events_;
    // Where the page's downloads went, told to the page as events.
    PageEmit download_events_ = [this](std::string_view event, std::string payload) {
        emit_json(event, std::move(payload));
    };
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exit_requested_{false};
};

}  // namespace quillora::shell
