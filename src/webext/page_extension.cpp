// The window's extension inside the page's web process: it hands channel messages to the page's
// bridge module as Uint8Arrays, copied straight out of the ring the host shares with it, so bytes
// never become script text. It serves only the main frame's documents of our own origin.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "webext/navigation.hpp"
#include "webext/messages.hpp"

namespace {

using namespace quillora::webext;

// A command's byte answer being filled piece by piece: one array, made once, at its whole length.
struct Gathering {
    JSCValue* array = nullptr;
    guint8* data = nullptr;
    gsize length = 0, filled = 0;
};

// What the extension knows of one page (web view).
struct PageState {
    JSCContext* js = nullptr;  // of the current document, when it is one of ours
    guint64 document = 0;
    const guint8* ring = nullptr;
    gsize ring_size = 0;
    std::map<guint64, Gathering> answers;  // by the page's call number

    void drop_answers() {
        for (auto& [call, g] : answers) g_object_unref(g.array);
        answers.clear();
    }
    ~PageState() {
        drop_answers();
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
    state.drop_answers();  // made in the document that is going
    if (state.js) g_object_unref(state.js);
    const char* uri = webkit_frame_get_uri(frame);
    state.js = uri && quillora::shell::is_own_page(uri) ? webkit_frame_get_js_context(frame) : nullptr;
    // A new id per document: deliveries meant for the one before are recognised and dropped.
    state.document = (static_cast<guint64>(g_random_int()) << 32) | g_random_int();
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(kDocumentMessage, g_variant_new(kDocumentType, state.document, state.ring != nullptr)),
        nullptr, nullptr, nullptr);
}

bool map_ring(PageState& state, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kRingType)) || !fds ||
        g_unix_fd_list_get_length(fds) != 1)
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

// Where one delivered message's bytes are: in the ring (it may wrap) or inline.
struct Source {
    const guint8* first = nullptr;
    gsize first_size = 0;
    const guint8* rest = nullptr;
    gsize rest_size = 0;

    gsize size() const { return first_size + rest_size; }
    void copy_to(guint8* out) const {
        if (first_size) std::memcpy(out, first, first_size);
        if (rest_size) std::memcpy(out + first_size, rest, rest_size);
    }
};

// False when a ring message lies outside the ring.
bool source_of(const PageState& state, guint64 offset, guint64 length, GVariant* inline_bytes, Source& out) {
    if (length == 0) {
        out.first = static_cast<const guint8*>(g_variant_get_fixed_array(inline_bytes, &out.first_size, 1));
        return true;
    }
    if (!state.ring || offset >= state.ring_size || length > state.ring_size) return false;
    out.first = state.ring + offset;
    out.first_size = std::min<gsize>(length, state.ring_size - offset);
    out.rest = state.ring;
    out.rest_size = length - out.first_size;
    return true;
}

JSCValue* new_bytes(JSCContext* js, gsize size, guint8*& data) {
    JSCValue* array = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, size);
    gsize ignored = 0;
    data = static_cast<guint8*>(jsc_value_typed_array_get_data(array, &ignored));
    return array;
}

// The array to hand on for one message: its bytes in a new Uint8Array; for a piece of a byte
// answer, the answer's one array once its last piece is in, else nothing yet. A fresh array costs
// more than the copy into it (each new page of memory is a fault), so an answer's pieces never
// get arrays of their own.
JSCValue* message_bytes(PageState& state, guint64 channel, const Source& source, guint64 answer_length,
                        guint64 answer_offset) {
    guint8* data = nullptr;
    if (answer_length == 0) {
        JSCValue* array = new_bytes(state.js, source.size(), data);
        source.copy_to(data);
        return array;
    }
    if (answer_offset > answer_length || source.size() > answer_length - answer_offset) return nullptr;
    auto it = state.answers.find(channel);
    if (it == state.answers.end() || it->second.length != answer_length) {
        if (it != state.answers.end()) {
            g_object_unref(it->second.array);
            state.answers.erase(it);
        }
        Gathering g;
        g.array = new_bytes(state.js, answer_length, g.data);
        g.length = answer_length;
        it = state.answers.emplace(channel, g).first;
    }
    Gathering& g = it->second;
    source.copy_to(g.data + answer_offset);
    g.filled += source.size();
    if (g.filled < g.length) return nullptr;
    JSCValue* whole = g.array;
    state.answers.erase(it);
    return whole;
}

void deliver(PageState& state, GVariant* params) {
    if (!state.js || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kChannelsType))) return;
    guint64 document = 0;
    GVariant* list = nullptr;
    g_variant_get(params, "(t@a(tttttay))", &document, &list);
    JSCValue* receiver = document == state.document ? jsc_context_get_value(state.js, kReceiver) : nullptr;
    if (receiver && jsc_value_is_function(receiver)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        guint64 channel = 0, offset = 0, length = 0, answer_length = 0, answer_offset = 0;
        GVariant* inline_bytes = nullptr;
        while (g_variant_iter_next(&iter, "(ttttt@ay)", &channel, &offset, &length, &answer_length, &answer_offset,
                                   &inline_bytes)) {
            Source source;
            JSCValue* bytes = source_of(state, offset, length, inline_bytes, source)
                                  ? message_bytes(state, channel, source, answer_length, answer_offset)
                                  : nullptr;
            if (bytes) {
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
