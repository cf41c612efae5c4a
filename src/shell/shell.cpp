// The window and its view, the page scheme and the window's operations. What travels between the
// page and the backend: bridge_delivery.cpp.
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <filesystem>

#include "core/log.hpp"
#include "platform/folders.hpp"
#include "shell/downloads.hpp"
#include "shell/gpu.hpp"
#include "webext/navigation.hpp"

namespace quillora::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";
// The page finds the handler under this name in window.webkit.messageHandlers. The signal's detail
// and the registration in create_content_manager must both use it, or calls arrive with no one
// listening.
constexpr std::string_view kHandlerName = "quillora";
constexpr std::string_view kResizedEvent = "window:resized";
// Beside the executable: the extension the page's web process loads (only it may be in there).
constexpr std::string_view kExtensionDir = "webext";

// Gives 48 hex digits for 24 random bytes, each padded to two (10 becomes "0a"). It throws when
// the random source fails; as the constructor calls it, no Shell exists without a token.
std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the bridge token");
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, GInputStream* body,
             gint64 length, const std::string* policy) {
    // The response keeps its own reference to the body, so the caller still releases its stream. A
    // null policy means the answer carries no Content-Security-Policy header.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    // Once headers are set WebKit takes the type from them only.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    // The response takes the headers over here, which is why only the response itself is released
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                   std::vector<std::uint8_t> bytes, const std::string* policy) {
    // WebKit reads the stream after this function has returned, so the bytes move to a heap vector
    // that the GBytes deletes with its last reference. The buffer itself is not copied.
    auto* heap = new std::vector<std::uint8_t>(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    // The length comes from the GBytes because bytes was moved from above.
    respond(request, status, content_type, stream, static_cast<gint64>(g_bytes_get_size(data)), policy);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void respond_not_found(WebKitURISchemeRequest* request) {
    // The view's iterators leave out the terminating NUL, so the body is exactly the 9 characters.
    static constexpr std::string_view kBody = "Not Found";
    respond_bytes(request, 404, "text/plain", {kBody.begin(), kBody.end()}, nullptr);
}

GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    // Reached only by a value that matches no case above; the function must still return an edge.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

// Wires the parts together; the window itself waits for create_windows. The callbacks capture
// this, so they must not run once the Shell is gone. An operation is checked against the grants of
// "main", and window operations also against the window being there.
Shell::Shell(const ApplicationContext& context, AppState& state, ShellOptions options)
    : context_(context),
      state_(state),
      options_(options),
      token_(random_token()),
      operations_([this](std::string_view op) { return context_.is_granted(op, "main"); },
                  [this] { return window("main") != nullptr; }),
      channels_([this](ChannelHub::Batch batch) { deliver_channels(std::move(batch)); }),
      reply_context_([this](std::function<void(JSCContext*)> done) { fetch_reply_context(std::move(done)); }),
      events_([this](std::vector<PendingEvent> batch) { run_script(build_event_script(batch)); }) {
    add_app_operations(operations_, context_.package.version_text, [this](std::uint64_t id) { channels_.close(id); });
    add_window_operations();
}

// web_context_ is still null when create_windows was not called or found no description of "main".
Shell::~Shell() {
    if (web_context_) g_object_unref(web_context_);
}

// ---- window and view ----------------------------------------------------------------------------

void Shell::create_windows() {
    // Without a description nothing is made, and window() keeps returning null. The order below
    // matters: the view is built from the web context and the content manager, and the page loads
    // only after the scheme, the token script and the signal handlers are in place.
    const WindowDescription* desc = context_.window("main");
    if (!desc) return;
    create_web_context();
    create_view(create_content_manager());
    create_window(*desc);
    webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/").c_str());
    if (desc->visible) gtk_widget_show_all(window_);
}

// Web storage under our data folder, the page scheme, and the extension that hands channel bytes
// to the page in its web process.
void Shell::create_web_context() {
    auto data_dir = (platform::data_dir() / "webview").string();
    auto cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / context_.identifier / "webview").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    // The web context holds its own reference to the data manager by now.
    g_object_unref(data);
    // One local page that never navigates away: no page cache, the smallest memory caches.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const auto extensions = platform::executable_dir() / kExtensionDir;
    std::error_code ec;
    // For a missing folder is_empty returns false and sets ec, so ec must be tested as well, and
    // after the call. Either case is only logged: the window still opens.
    if (std::filesystem::is_empty(extensions, ec) || ec)
        log_error(kTarget, "No page extension in '{}': channels cannot reach the page", extensions.string());
    webkit_web_context_set_web_extensions_directory(web_context_, extensions.c_str());
    // The scheme must be registered before the first load, which already goes through serve().
    // WebKit keeps the bare this pointer and is given no function to release it.
    webkit_web_context_register_uri_scheme(web_context_, "quillora", on_scheme_request, this, nullptr);
    // Makes the page count as a secure context, as one served over https would; some web APIs are
    // withheld from pages that are not.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                          "quillora");
    handle_page_downloads(web_context_, &download_events_);
    // Automation has to be allowed on the context for a WebDriver session to start at all;
    // on_automation_started then offers it the view.
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

// The bridge: the token script for our top frame alone, and the message handler every call uses.
WebKitUserContentManager* Shell::create_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Doubled braces are literal ones for fmt, and json_quote adds the quotes, so the token "ab"
    // gives {value:Object.freeze({token:"ab"}), and so on. Frozen and not writable, the object
    // cannot be replaced or changed by scripts that run later.
    std::string bootstrap = fmt::format(
        "Object.defineProperty(window,'__QUILLORA__',{{value:Object.freeze({{token:{}}}),"
        "enumerable:false,configurable:false,writable:false}});",
        json_quote(token_));
    const std::string allow = std::string(kPageOrigin) + "/*";
    // WebKit reads the list up to the null entry. The script is injected at document start, so the
    // token is there before the page's own scripts run.
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(script);
    std::string signal = fmt::format("script-message-with-reply-received::{}", kHandlerName);
    // Connected before the handler is registered below, so that no message can arrive while nobody
    // would answer it.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kHandlerName).c_str(),
                                                                           nullptr);
    // The caller owns the returned reference; create_view releases it once the view holds its own.
    return content;
}

// The view and what it may do: no other windows or origins, the clipboard only among permissions.
void Shell::create_view(WebKitUserContentManager* content) {
    // "is-controlled-by-automation" can only be set when the view is made.
    // Sound without a click first: the queue's completion chime plays when the last transfer ends.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The context, the content manager and the automation flag are fixed at construction, hence
    // one g_object_new call with all of them rather than setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content, "is-controlled-by-automation", options_.automation,
                                         "website-policies", policies, nullptr));
    // The view has taken its own references to both objects, so ours end here.
    g_object_unref(policies);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);  // the transfer queue's completion chime
    // The editors copy and paste through the page's clipboard calls; only our own page runs here.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // What the page never uses (Web Audio stays: the transfer drawer's chime plays through it).
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Without a GPU the compositor's GL is software on every core for each frame: paint directly.
    if (!has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Only under automation: the inspector is enabled and the page's console goes to standard
    // output, where a test run can collect it.
    if (options_.automation) {
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    // Handlers that need the Shell get this as their data; those that answer the same way for
    // every request get null and must not use it.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create_window), nullptr);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_page_message), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    // The engine's own menu (Back, Reload, ...) never shows: Reload would drop the page's state.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // The web process can end while the program goes on, so the host learns of it only through
    // this signal.
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    // Ending the WebDriver session closes the view: the program ends as if its window closed.
    if (options_.automation) g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
}

// The frameless GTK window of the description, holding the view.
void Shell::create_window(const WindowDescription& desc) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, desc.title.c_str());
    gtk_window_set_default_size(win, desc.width, desc.height);
    // Only the minimum fields are filled in, and GDK_HINT_MIN_SIZE tells GTK to read no others.
    GdkGeometry geometry{};
    geometry.min_width = desc.min_width;
    geometry.min_height = desc.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (desc.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, desc.resizable);
    gtk_window_set_decorated(win, desc.decorated);
    gtk_window_set_accept_focus(win, desc.focus);
    gtk_window_set_focus_on_map(win, desc.focus);
    gtk_window_set_keep_above(win, desc.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, desc.skip_taskbar);
    // The window takes over the view's floating reference, so the view goes with the window.
    // window() relies on this parent and child link.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // on_window_destroy is what clears window_ and ends the main loop; without it the loop would
    // run on with a dangling pointer.
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

// WebKit asks here for a view to hold a page's new window. Null means that none was made, so the
// request ends without one.
GtkWidget* Shell::on_create_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    log_warn(kTarget, "Refused to open a new window");
    return nullptr;
}

// TRUE tells WebKit that the request was settled here, whichever branch was taken.
gboolean Shell::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// The page at the other end of the channels is gone with its process, so all of them are closed.
// The window itself is left open.
void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    log_error(kTarget, "The page's web process ended (reason {})", static_cast<int>(reason));
    static_cast<Shell*>(self)->channels_.close_all();
}

void Shell::on_view_close(WebKitWebView*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    // Destroying the window, not just the view, leads through on_window_destroy and so to the
    // normal end of the main loop. The pointer is null if the window went first.
    if (shell->window_) gtk_widget_destroy(shell->window_);
}

void Shell::on_window_destroy(GtkWidget*, gpointer self) {
    // Cleared before the loop is told to quit, so that a callback still to run finds no window
    // through window().
    static_cast<Shell*>(self)->window_ = nullptr;
    gtk_main_quit();
}

// Seen before the page gets it: a drag the page asks for later starts from the press.
gboolean Shell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    // GDK reports a double click as ordinary presses plus a GDK_2BUTTON_PRESS event; only the
    // ordinary ones are kept. Position is in root coordinates, which the move and resize calls
    // expect. FALSE lets the event go on to the page.
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<Shell*>(self)->last_press_ =
            Press{static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->button, event->time};
    return FALSE;
}

// Asks the pointer's state now instead of tracking releases. GDK has masks for buttons 1 to 5 in
// adjacent bits, so button 3 shifts GDK_BUTTON1_MASK by 2 to reach GDK_BUTTON3_MASK. The range
// test comes first, which keeps the shift between 0 and 4.
bool Shell::press_held(const Press& press) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkModifierType state{};
    gdk_device_get_state(gdk_seat_get_pointer(seat), gdk_get_default_root_window(), nullptr, &state);
    return press.button >= 1 && press.button <= 5 && (state & (GDK_BUTTON1_MASK << (press.button - 1)));
}

// The press that began the page's drag: the call arrives after it, the pointer may have moved on
// since (the window manager moves the window by the whole way from the press). Without a press
// seen, the pointer where it is now.
Shell::Press Shell::drag_press() const {
    if (last_press_) return *last_press_;
    // Only the position is filled in; the other fields keep the defaults of Press.
    Press now;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &now.x, &now.y);
    return now;
}

GtkWindow* Shell::window(std::string_view label) const {
    // window_ is tested before its child is looked up. Any label but "main" gives null, and so
    // does a window that no longer holds the view, so callers must be ready for null.
    if (label != "main" || !window_ || gtk_bin_get_child(GTK_BIN(window_)) != GTK_WIDGET(view_)) return nullptr;
    return GTK_WINDOW(window_);
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log_warn(kTarget, "Refused to open a new window");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decisions, such as those about a response, are left to WebKit: FALSE means not handled
    // here, while TRUE after an ignore stops the action.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A navigation without a URI is refused like one that is not allowed; the log then shows an
    // empty address.
    if (uri && navigation_allowed(uri)) return FALSE;
    log_warn(kTarget, "Refused navigation to '{}'", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean Shell::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    // This event also comes when the window only moves; emit_resized drops those, as the size is
    // unchanged.
    static_cast<Shell*>(self)->emit_resized(event->width, event->height);
    return FALSE;
}

gboolean Shell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    // Kept up to date here because window.is_minimized answers from this field.
    shell->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Other state changes, such as gaining focus, send the page nothing. The event carries no
    // size, so it is read from the window.
    if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        shell->last_width_ = 0;  // the state changed even if the size did not
        shell->emit_resized(width, height);
    }
    return FALSE;
}

void Shell::emit_resized(int width, int height) {
    // Compares with the last size sent, so repeated events reach the page once. on_window_state
    // sets last_width_ to 0 to get past this test: at 1280 x 720 before and after, 0 differs from
    // 1280 and the event still goes out.
    if (width == last_width_ && height == last_height_) return;
    last_width_ = width;
    last_height_ = height;
    // Doubled braces are literal, so 1280 and 720 give {"width":1280,"height":720}.
    emit_json(kResizedEvent, fmt::format(R"({{"width":{},"height":{}}})", width, height));
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    log_info(kTarget, "Automation session {} started", webkit_automation_session_get_id(session));
    // The session is told the program's name and version; it keeps its own reference to the info,
    // so ours is dropped once set.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context_.product_name.c_str());
    const auto& v = shell->context_.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Emitted when the session wants a view to drive. The view must have been made with
    // "is-controlled-by-automation", which create_view sets from the same option.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                         auto* shell = static_cast<Shell*>(self);
                         // The program has one window: the session gets it once.
                         if (shell->view_handed_to_automation_ || !shell->window_) return nullptr;
                         // Set before the view is returned and never cleared here, so a second
                         // request gets null, even from a later session.
                         shell->view_handed_to_automation_ = true;
                         gtk_window_present(GTK_WINDOW(shell->window_));
                         return shell->view_;
                     }),
                     self);
}

// ---- page scheme --------------------------------------------------------------------------------

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->serve(request);
}

void Shell::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A missing URI is treated as an empty one. Requests that are not for our own page get the
    // same 404 as a missing asset.
    if (!is_own_page(uri ? uri : "")) return respond_not_found(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    auto asset = resolve_asset(context_.assets, path);
    if (!asset) return respond_not_found(request);
    // Type and policy follow the path that resolve_asset settled on, which need not be the one
    // requested. Both are read before the response goes out.
    std::string_view type = content_type_for(asset->path);
    // The policy governs a document and what it loads, so only HTML carries the header; scripts,
    // styles and images go without.
    if (asset->path.ends_with(".html")) {
        std::string policy = context_.page_policy(asset->path);
        respond_bytes(request, 200, type, std::move(asset->bytes), &policy);
    } else {
        respond_bytes(request, 200, type, std::move(asset->bytes), nullptr);
    }
}

// The window's operations; the table calls them only while the window is there.
void Shell::add_window_operations() {
    using Args = const json::object&;
    // Wraps an action so that the window is looked up at each call, not kept from registration,
    // when it does not exist yet. Results are JSON text: "null" for an action with nothing to
    // tell, "true" or "false" for a question.
    auto add = [this](std::string_view op, std::function<Result<std::string>(GtkWindow*, Args)> act) {
        operations_.add_window_operation(op,
                                         [this, act = std::move(act)](Args args) { return act(window("main"), args); });
    };
    add("window.minimize", [](GtkWindow* win, Args) -> Result<std::string> {
        gtk_window_iconify(win);
        return "null";
    });
    add("window.toggle_maximize", [](GtkWindow* win, Args) -> Result<std::string> {
        // Both calls only ask the window manager and return at once, so the answer does not mean
        // that the state has changed. The page learns of the change from the resize event
        // on_window_state sends.
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
        return "null";
    });
    add("window.is_maximized",
        [](GtkWindow* win, Args) -> Result<std::string> { return gtk_window_is_maximized(win) ? "true" : "false"; });
    add("window.is_minimized",
        [this](GtkWindow*, Args) -> Result<std::string> { return minimized_ ? "true" : "false"; });
    add("window.start_dragging", [this](GtkWindow* win, Args) -> Result<std::string> {
        // The button, root position and time of the original press are passed on below, so that
        // the window manager ties the move to that press.
        const Press press = drag_press();
        // A press let go before the call came was a click: a move now would follow the pointer
        // until the next click.
        if (press_held(press))
            gtk_window_begin_move_drag(win, static_cast<gint>(press.button), press.x, press.y, press.time);
        return "null";
    });
    add("window.start_resize_dragging", [this](GtkWindow* win, Args args) -> Result<std::string> {
        // The edge is read before the press is looked at, so a bad argument is reported even when
        // no button is held. A press already let go is no error: the answer is "null" and nothing
        // moves.
        auto edge = read_resize_edge(args);
        if (!edge) return fail(edge.error());
        const Press press = drag_press();
        if (press_held(press))
            gtk_window_begin_resize_drag(win, gdk_edge(*edge), static_cast<gint>(press.button), press.x, press.y,
                                         press.time);
        return "null";
    });
    add("window.close", [this](GtkWindow*, Args) -> Result<std::string> {
        // After the answer has gone out.
        g_idle_add(
            +[](gpointer self) -> gboolean {
                // Looked up again because the window may have gone between the answer and this
                // idle call. gtk_window_close acts like the user closing the window, so the end
                // comes through on_window_destroy.
                if (GtkWindow* w = static_cast<Shell*>(self)->window("main")) gtk_window_close(w);
                return G_SOURCE_REMOVE;
            },
            this);
        return "null";
    });
}

void Shell::request_exit(int code) {
    // Stored before the flag is tested, so the latest code wins: request_exit(0) followed by
    // request_exit(3) leaves 3, with one quit queued.
    exit_code_.store(code);
    // exchange lets exactly one caller through even when several threads ask at once, and
    // g_idle_add may be called from any of them; the quit itself runs on the main loop's thread.
    if (exit_requested_.exchange(true)) return;
    // Idle: the call that asked has answered by then.
    g_idle_add(
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace quillora::shell
