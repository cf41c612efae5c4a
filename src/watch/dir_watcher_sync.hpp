// The engine of a directory watcher: a recursive watch of the local folder, its changes gathered
// in short windows, and every changed file streamed to the same place under the remote folder.
// It only uploads; nothing is deleted or downloaded.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "watch/dir_watcher_store.hpp"

namespace quillora {

// Applied to every watcher after its own patterns: a watcher can add patterns, never lift these.
extern const std::vector<std::string> kBuiltinWatchIgnorePatterns;

// Whether a path relative to the watched folder is skipped by the patterns or the built-in ones.
bool is_ignored_path(const std::filesystem::path& relative, const std::vector<std::string>& patterns);

// The files below `folder` that no pattern skips, depth first, appended to `files`; ignored
// folders are not entered and links are not followed (a link counts as a file).
void walk_watched_dir(const std::filesystem::path& folder, const std::filesystem::path& local_dir,
                      const std::vector<std::string>& patterns, std::vector<std::filesystem::path>& files);

// The path below `base`, or empty when it does not lie below it.
std::filesystem::path path_below(const std::filesystem::path& path, const std::filesystem::path& base);

// The relative path's text with "/" between components; "\" stays an ordinary character here.
std::string relative_text(const std::filesystem::path& relative);

// The remote folder without its trailing "/", then "/" and the relative text.
std::string watched_remote_path(std::string_view remote_dir, std::string_view relative);

// The remote path up to its last "/"; empty for a file right below the root.
std::string watched_remote_parent(std::string_view remote_path);

// Starts the watch and its synchronisation task; the task ends soon after the handle's
// `running` turns false. Nothing is uploaded until a change is seen.
Result<std::shared_ptr<DirWatcherHandle>> start_fs_watcher(AppState& state, DirWatcherSink sink, std::string id,
                                                           std::string session_id, std::filesystem::path local_dir,
                                                           std::string remote_dir, std::vector<std::string> patterns);

}  // namespace quillora
