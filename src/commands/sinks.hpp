// The sinks command bodies hand to the engines: each turns an engine's reports into the events the
// page listens to. Every event an engine causes is named here and nowhere else.
#pragma once
#include <string_view>

#include "core/app_handle.hpp"
#include "core/crawl_records.hpp"
#include "core/sinks.hpp"
#include "ssh/client.hpp"
#include "ssh/session.hpp"
#include "updater/download.hpp"
#include "watch/dir_watcher_store.hpp"
#include "watch/external_edit.hpp"

namespace quillora {

inline constexpr std::string_view kConnectLogEvent = "ssh:connect_log";
inline constexpr std::string_view kHostKeyPromptEvent = "ssh:host_key_prompt";
inline constexpr std::string_view kHostKeyPromptEndedEvent = "ssh:host_key_prompt_ended";
// A shell session's events end in its id.
inline constexpr std::string_view kStdoutEventPrefix = "ssh:stdout:";
inline constexpr std::string_view kExitEventPrefix = "ssh:exit:";
inline constexpr std::string_view kConnectionLostEventPrefix = "ssh:connection_lost:";
inline constexpr std::string_view kCrawlProgressEvent = "sftp:crawl:progress";
inline constexpr std::string_view kLocalBatchEvent = "sftp:crawl:local_batch";
inline constexpr std::string_view kRemoteBatchEvent = "sftp:crawl:remote_batch";
inline constexpr std::string_view kUpdateProgressEvent = "app:update-progress";
inline constexpr std::string_view kDirWatcherEvent = "dir-watcher:event";
inline constexpr std::string_view kExternalEditStatusEvent = "external-edit:status";

// Each sink keeps a reference to `app`, which outlives every engine task.
ConnectLogSink connect_log_sink(AppHandle& app);
HostKeySink host_key_sink(AppHandle& app);
TerminalSink terminal_sink(AppHandle& app);
SshSinks ssh_sinks(AppHandle& app);
CrawlSink crawl_sink(AppHandle& app);
UpdateSink update_sink(AppHandle& app);
DirWatcherSink dir_watcher_sink(AppHandle& app);
ExternalEditSink external_edit_sink(AppHandle& app);

}  // namespace quillora
