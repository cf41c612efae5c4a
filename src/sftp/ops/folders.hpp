// Creating remote folders with every missing parent, singly and in batches.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// Makes sure the folder exists before a file is written into it. Never fails: the caller goes on
// to create its file, and that step reports the real problem. Each MKDIR waits at most `limit`
// when one is given; one that had no answer ends it.
awaitable<void> create_remote_dir(SftpSession& session, std::string path,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The remote pane's new folder: as create_remote_dir, but a folder that still is not there
// afterwards (the server refused it) is a failure. A folder that already existed is not.
awaitable<Status> make_remote_dir(SftpSession& session, std::string path);

// A list of folders at once: shortest texts first, so parents spelled like their children come
// before them, and no folder or parent is asked for twice. Every folder is tried; the failure is
// that of the first one that is not there afterwards.
awaitable<Status> batch_create_remote_dirs(SftpSession& session, std::vector<std::string> paths);

}  // namespace quillora
