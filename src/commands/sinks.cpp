/*
 * Builds the callbacks through which engines report to the page. Each factory returns lambdas that
 * turn a record, a session id or a piece of output into a call on the app handle, the one thing
 * they share. Plain records pass through event_sink under a fixed name, while terminal reports get
 * a name made per session. Two callbacks emit no event: terminal bytes are offered to a channel,
 * and the update's exit callback asks the app to exit.
 */
#include "commands/sinks.hpp"

#include <fmt/format.h>

namespace quillora {

namespace {

// A sink that sends each record as one event of a fixed name.
template <class Record>
Sink<Record> event_sink(AppHandle& app, std::string_view event) {
    // The view is captured without its characters, so the event name must outlive the sink; the
    // constants passed in this file have static storage.
    return [&app, event](const Record& record) { app.emit(event, record); };
}

// The per-session events: the prefix and the session id.
std::string session_event(std::string_view prefix, const std::string& session_id) {
    return fmt::format("{}{}", prefix, session_id);
}

}  // namespace

ConnectLogSink connect_log_sink(AppHandle& app) { return event_sink<std::string>(app, kConnectLogEvent); }

HostKeySink host_key_sink(AppHandle& app) {
    return {event_sink<HostKeyPrompt>(app, kHostKeyPromptEvent), [&app](const std::string& request_id) {
                app.emit_json(kHostKeyPromptEndedEvent, json::serialize(json::object{{"request_id", request_id}}));
            }};
}

TerminalSink terminal_sink(AppHandle& app) {
    TerminalSink sink;
    sink.text = [&app](const std::string& session_id, const std::string& text) {
        app.emit(session_event(kStdoutEventPrefix, session_id), text);
    };
    sink.bytes = [&app](ChannelRef channel, std::span<const std::uint8_t> bytes, std::function<void()> on_room) {
        return app.offer_channel(channel.id, bytes, std::move(on_room));
    };
    sink.exited = [&app](const std::string& session_id) {
        // The session id is already in the event name, so the payload is a bare JSON null: session
        // "a1" gives "ssh:exit:a1" with null.
        app.emit_json(session_event(kExitEventPrefix, session_id), "null");
    };
    sink.connection_lost = [&app](const std::string& session_id) {
        app.emit_json(session_event(kConnectionLostEventPrefix, session_id), "null");
    };
    return sink;
}

SshSinks ssh_sinks(AppHandle& app) { return {connect_log_sink(app), host_key_sink(app), terminal_sink(app)}; }

CrawlSink crawl_sink(AppHandle& app) {
    return {event_sink<CrawlProgress>(app, kCrawlProgressEvent), event_sink<LocalCrawlBatch>(app, kLocalBatchEvent),
            event_sink<RemoteCrawlBatch>(app, kRemoteBatchEvent)};
}

UpdateSink update_sink(AppHandle& app) {
    return {event_sink<UpdateProgress>(app, kUpdateProgressEvent),
            [&app](int exit_code) { app.request_exit(exit_code); }};
}

DirWatcherSink dir_watcher_sink(AppHandle& app) { return event_sink<DirWatcherEvent>(app, kDirWatcherEvent); }

ExternalEditSink external_edit_sink(AppHandle& app) {
    return event_sink<ExternalEditRecord>(app, kExternalEditStatusEvent);
}

}  // namespace quillora
