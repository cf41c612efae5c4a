// Directory watchers as the interface drives them: start (or find the same one), pause, resume.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "watch/dir_watcher_store.hpp"

namespace quillora {

// What a new watcher skips when the interface names no patterns.
extern const std::vector<std::string> kDefaultWatchIgnorePatterns;

// The new watcher's record, or that of the watcher of the same session and folders as it stands.
// The local folder is taken as the native path it names.
awaitable<Result<DirWatcherStatus>> start_dir_watcher(AppState& state, DirWatcherSink sink, std::string session_id,
                                                      std::string local_dir, std::string remote_dir,
                                                      std::optional<std::vector<std::string>> ignore_patterns);

// Pauses or resumes; the record after the change (unchanged when it already was so).
Result<DirWatcherStatus> toggle_dir_watcher(AppState& state, const DirWatcherSink& sink, const std::string& id,
                                            bool enabled);

}  // namespace quillora
