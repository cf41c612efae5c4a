// The window's extension inside the page's web process: it hands channel messages to the page's
// bridge module as Uint8Arrays, copied straight out of the ring the host shares with it, so bytes
// never become script text. It serves only the main frame's documents of our own origin.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>

#include "webext/navigation.hpp"
#include "webext/messages.hpp"

namespace {

using namespace quillora::webext;

// What the extension knows of one page (web view).
struct PageState {
    JSCContext* js = nullptr;  // of the current document, when it is one of ours
    guint64 document = 0;
    const guint8* ring = nullptr;
    gsize ring_size = 0;

    ~PageState() {
        if (js) g_object_unref(js);
        if (ring) munmap(const_cast<guint8*>(ring), ring_size);
    }
};

GQuark state_quark() { return g_quark_from_static_string("quillora-page-state"); }

PageState& state_of(WebKitWebPage* page) {
    auto* state = static_cast<PageState*>(g_object_get_qdata(G_OBJECT(page), state_quark()));
    if (!state) {
        state = new PageState;
        g_object_set_qdata_full(G_OBJECT(page), state_quark(), state,
                                [](gpointer p) { delete static_cast<PageState*>(p); });
    }
    return *state;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    PageState& state = state_of(page);
    if (state.js) g_object_unref(state.js);
    const char* uri = webkit_frame_get_uri(frame);
    state.js = uri && quillora::shell::is_own_page(uri) ? webkit_frame_get_js_context(frame) : nullptr;
    // A new id per document: deliveries meant for the one before are recognised and dropped.
    state.document = (static_cast<guint64>(g_random_int()) << 32) | g_random_int();
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(kDocumentMessage, g_variant_new(kDocumentType, state.document, state.ring != nullptr)),
        nullptr, nullptr, nullptr);
}

bool map_ring(PageState& state, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kRingType)) || !fds || g_unix_fd_list_get_length(fds) != 1)
        return false;
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return false;
    const gsize size = g_variant_get_uint64(params);
    void* memory = size ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    if (memory == MAP_FAILED) return false;
    if (state.ring) munmap(const_cast<guint8*>(state.ring), state.ring_size);
    state.ring = static_cast<const guint8*>(memory);
    state.ring_size = size;
    return true;
}

// The bytes of one delivered message as a new Uint8Array, or null when they are not readable.
JSCValue* message_bytes(const PageState& state, guint64 offset, guint64 length, GVariant* inline_bytes) {
    gsize inline_size = 0;
    const void* inline_data = g_variant_get_fixed_array(inline_bytes, &inline_size, 1);
    if (length > 0 && (!state.ring || offset >= state.ring_size || length > state.ring_size)) return nullptr;
    const gsize size = length > 0 ? length : inline_size;
    JSCValue* array = jsc_value_new_typed_array(state.js, JSC_TYPED_ARRAY_UINT8, size);
    gsize ignored = 0;
    auto* out = static_cast<guint8*>(jsc_value_typed_array_get_data(array, &ignored));
    if (length > 0) {
        const gsize first = std::min<gsize>(length, state.ring_size - offset);
        std::memcpy(out, state.ring + offset, first);
        std::memcpy(out + first, state.ring, length - first);
    } else if (inline_size > 0) {
        std::memcpy(out, inline_data, inline_size);
    }
    return array;
}

void deliver(const PageState& state, GVariant* params) {
    if (!state.js || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kChannelsType))) return;
    guint64 document = 0;
    GVariant* list = nullptr;
    g_variant_get(params, "(t@a(tttay))", &document, &list);
    JSCValue* receiver = document == state.document ? jsc_context_get_value(state.js, kReceiver) : nullptr;
    if (receiver && jsc_value_is_function(receiver)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        guint64 channel = 0, offset = 0, length = 0;
        GVariant* inline_bytes = nullptr;
        while (g_variant_iter_next(&iter, "(ttt@ay)", &channel, &offset, &length, &inline_bytes)) {
            if (JSCValue* bytes = message_bytes(state, offset, length, inline_bytes)) {
                JSCValue* result = jsc_value_function_call(receiver, G_TYPE_DOUBLE, static_cast<double>(channel),
                                                           JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
                if (result) g_object_unref(result);
                g_object_unref(bytes);
                jsc_context_clear_exception(state.js);
            }
            g_variant_unref(inline_bytes);
        }
    }
    if (receiver) g_object_unref(receiver);
    g_variant_unref(list);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    PageState& state = state_of(page);
    if (std::strcmp(name, kRingMessage) == 0) {
        const bool mapped = map_ring(state, message);
        webkit_user_message_send_reply(message, webkit_user_message_new(kRingMessage, g_variant_new_boolean(mapped)));
    } else if (std::strcmp(name, kChannelsMessage) == 0) {
        deliver(state, webkit_user_message_get_parameters(message));
        // The answer tells the host that this part of the ring is free again.
        webkit_user_message_send_reply(message, webkit_user_message_new(kChannelsMessage, nullptr));
    } else {
        return FALSE;
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
