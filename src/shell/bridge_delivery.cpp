// The bridge's side of the window: the page's calls and their answers, and the delivery of events
// and channel bytes to the page, in the order the backend made them.
#include <gio/gunixfdlist.h>

#include <cstring>

#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "shell/shell.hpp"
#include "webext/messages.hpp"
#include "webext/navigation.hpp"

namespace quillora::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";

// Runs fn on the main thread: at once when called there, else queued behind earlier work. Not
// g_main_context_invoke: called on a worker thread while the main loop is not running (before it
// starts, while the program ends), that runs fn on the worker, and fn calls WebKit.
template <class F>
void on_main(F fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    auto* heap = new F(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<F*>(data); });
}

// The page's call as it posts it: JSON text. Anything else reads as an unreadable call.
std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) return {};
    char* text = jsc_value_to_string(message);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

// One page call waiting for its answer; answered and released on the main thread only.
struct Shell::PendingReply : std::enable_shared_from_this<PendingReply> {
    WebKitScriptMessageReply* reply;
    ReplyContext& contexts;
    ChannelHub& channels;

    PendingReply(WebKitScriptMessageReply* r, ReplyContext& c, ChannelHub& h)
        : reply(webkit_script_message_reply_ref(r)), contexts(c), channels(h) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    // Events that ride in this answer, ahead of its value.
    std::vector<PendingEvent> events;

    void text(std::string plain) {
        std::string envelope = with_events(std::move(plain), events);
        contexts.answer([self = shared_from_this(), envelope = std::move(envelope)](JSCContext* js) {
            if (!js) return webkit_script_message_reply_return_error_message(self->reply, "The page is gone");
            JSCValue* v = jsc_value_new_string(js, envelope.c_str());
            webkit_script_message_reply_return_value(self->reply, v);
            g_object_unref(v);
        });
    }
    void value(const std::string& json) { text(value_envelope(json)); }
    // Typed arrays do not survive the reply's serialisation. Many bytes go the way channel bytes
    // go, through the shared ring, as messages numbered by the page's call, and the answer says how
    // many to wait for; a few travel as Base64 in the answer. `list`: the page's callers read a list
    // of numbers (they may ask for the bytes themselves).
    void bytes(std::vector<std::uint8_t> raw, bool list, std::uint64_t call_number) {
        const std::size_t size = raw.size();
        auto answer = std::make_shared<const std::vector<std::uint8_t>>(std::move(raw));
        if (size >= kByteListShortcut && call_number != 0 && channels.send_reply(call_number, answer))
            return text(stream_envelope(size, list));
        text(bytes_envelope(*answer, list));
    }
};

// ---- bridge -------------------------------------------------------------------------------------

bool Shell::from_own_page() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && is_own_page(uri);
}

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self) {
    static_cast<Shell*>(self)->handle_message(message, reply);
    return TRUE;
}

void Shell::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    reply_context_.seen(jsc_value_get_context(message));
    auto pending = std::make_shared<PendingReply>(reply, reply_context_, channels_);
    auto request = read_page_call(message_text(message), token_, from_own_page());
    if (!request) return pending->text(error_envelope(request.error()));
    if (auto* command = std::get_if<CommandRequest>(&*request)) return call_command(std::move(*command), pending);
    const auto& operation = std::get<OperationRequest>(*request);
    auto result = operations_.call(operation.op, operation.args);
    pending->text(result ? ok_envelope(*result) : error_envelope(result.error()));
}

void Shell::call_command(CommandRequest request, std::shared_ptr<PendingReply> pending) {
    // The page numbers its channels itself; the backend sees program-wide ids.
    rewrite_channel_refs(request.args, [this](std::uint64_t local) { return channels_.reference(local); });
    CommandCall call{request.name, Payload(std::move(request.args)), &state_, this,
                     [this, answer = pending, call_number = request.number](CommandReply reply) mutable {
                         reply.take_json_text();  // here, not on the main thread
                         on_main([this, answer = std::move(answer), call_number, reply = std::move(reply)]() mutable {
                             // What the command emitted or sent arrives before its answer: its
                             // events ride in the answer, unless channel messages wait, which
                             // come after the events and before the answer, or the answer itself
                             // must wait, while later events would not.
                             if (channels_.queued_bytes() > 0 || !reply_context_.answers_now())
                                 events_.flush();
                             else
                                 answer->events = events_.take();
                             channels_.flush_all();
                             if (!reply.ok)
                                 answer->text(error_envelope(reply.error));
                             else if (reply.raw)
                                 answer->bytes(std::move(*reply.raw), reply.raw_is_list, call_number);
                             else
                                 answer->value(reply.json);
                         });
                     }};
    if (!invoke_handler(std::move(call))) pending->text(error_envelope(unknown_command_text(request.name)));
}

// The result of a script is made in the context WebKit uses for script values at that moment.
void Shell::fetch_reply_context(std::function<void(JSCContext*)> done) {
    if (!view_) return done(nullptr);
    using Done = std::function<void(JSCContext*)>;
    webkit_web_view_evaluate_javascript(
        view_, "0", -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                log_warn(kTarget, "No script context for the page's answers: {}",
                         error ? error->message : "unknown error");
                g_clear_error(&error);
                return (*done)(nullptr);
            }
            (*done)(jsc_value_get_context(value));
            g_object_unref(value);
        },
        new Done(std::move(done)));
}

gboolean Shell::on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (std::strcmp(webkit_user_message_get_name(message), webext::kDocumentMessage) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kDocumentType))) return TRUE;
    guint64 document = 0;
    gboolean has_ring = FALSE;
    g_variant_get(params, webext::kDocumentType, &document, &has_ring);
    // A new document replaces the page: the old one's channels end with it.
    auto* shell = static_cast<Shell*>(self);
    shell->channels_.new_page(document, has_ring);
    if (!has_ring) shell->share_ring(document);
    return TRUE;
}

void Shell::share_ring(std::uint64_t document) {
    const int fd = channels_.ring().reader_fd();
    if (fd < 0) return;                                        // every message then travels inline
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    GVariant* size = g_variant_new_uint64(channels_.ring().size());
    struct Pending {
        Shell* shell;
        std::uint64_t document;
    };
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new_with_fd_list(webext::kRingMessage, size, fds), nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            WebKitUserMessage* answer =
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!answer) return;
            GVariant* mapped = webkit_user_message_get_parameters(answer);
            if (mapped && g_variant_is_of_type(mapped, G_VARIANT_TYPE(webext::kRingAnswerType)) &&
                g_variant_get_boolean(mapped)) {
                log_debug(kTarget, "The page mapped the channel ring ({} bytes)",
                          pending->shell->channels_.ring().size());
                pending->shell->channels_.ring_mapped(pending->document);
            } else {
                log_warn(kTarget, "The page could not map the channel ring: channel bytes travel inline");
            }
            g_object_unref(answer);
        },
        new Pending{this, document});
    g_object_unref(fds);
}

// ---- host side of the backend -------------------------------------------------------------------

void Shell::emit_json(std::string_view event, std::string payload_json) {
    events_.push(event, std::move(payload_json));
}

void Shell::run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void Shell::deliver_channels(ChannelHub::Batch batch) {
    if (!view_) return;
    // Events emitted before this data reach the page before it, as they do before an answer.
    events_.flush();
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE(webext::kChannelsListType));
    for (auto& m : batch.messages) {
        GVariant* inline_bytes = nullptr;
        if (m.inline_bytes.empty()) {
            inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        } else {
            auto* heap = new std::vector<std::uint8_t>(std::move(m.inline_bytes));
            GBytes* data = g_bytes_new_with_free_func(
                heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                heap);
            inline_bytes = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, data, TRUE);
            g_bytes_unref(data);
        }
        g_variant_builder_add(&list, "(ttttt@ay)", guint64{m.local_id}, guint64{m.ring_offset}, guint64{m.ring_length},
                              guint64{m.answer_length}, guint64{m.answer_offset}, inline_bytes);
    }
    GVariant* params = g_variant_new("(t@a(tttttay))", guint64{batch.page}, g_variant_builder_end(&list));
    struct Pending {
        Shell* shell;
        ChannelHub::Ticket ticket;
    };
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new(webext::kChannelsMessage, params), nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            // An answer, or an error because the page is gone: either way the page is done with it.
            if (WebKitUserMessage* answer =
                    webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(answer);
            pending->shell->channels_.delivered(pending->ticket);
        },
        new Pending{this, batch.ticket});
}

bool Shell::send_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) {
    return channels_.send(channel_id, bytes);
}

ChannelOffer Shell::offer_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes,
                                  std::function<void()> on_room) {
    switch (channels_.offer(channel_id, bytes, std::move(on_room))) {
        case ChannelHub::Offer::Sent: return ChannelOffer::Sent;
        case ChannelHub::Offer::Full: return ChannelOffer::Full;
        case ChannelHub::Offer::Gone: break;
    }
    return ChannelOffer::Gone;
}

}  // namespace quillora::shell
