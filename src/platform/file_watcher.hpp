// Watching local folders for changes, on a thread of the watcher's own.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillora::platform {

enum class FileChangeKind { Create, Modify, Remove };

// Both names of a rename come as modifications, so a save that writes a temporary file and
// renames it over the original is seen on the original's name.
struct FileChange {
    FileChangeKind kind;
    std::vector<std::filesystem::path> paths;
};

// Called on the watcher's thread with each change, or with an error text; it must not block, and
// must not destroy its watcher.
using FileWatchHandler = std::function<void(const Result<FileChange>&)>;

class FileWatcher {
public:
    // The failure is the system's text.
    static Result<std::unique_ptr<FileWatcher>> create(FileWatchHandler handler);

    // Watches the folder's direct entries, or with `recursive` its whole tree: folders created or
    // moved in later are watched too, and what they already hold is reported as created.
    virtual Status watch(const std::filesystem::path& folder, bool recursive) = 0;

    // Ends the watch; no call of the handler runs once this returns.
    virtual ~FileWatcher() = default;
};

}  // namespace quillora::platform
