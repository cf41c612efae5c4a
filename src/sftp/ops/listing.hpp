// Reading remote folders over SFTP: the whole-folder read shared by the remote pane and the
// crawls, the pane's path lookup, and the pane's listing.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/listing.hpp"
#include "core/packed_listing.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

struct DirReadFailure {
    bool timed_out = false;  // the read's own limit passed
    std::string message;     // the SFTP layer's text
};
using DirEntries = std::vector<sftp::NameEntry>;

// Opens the folder, reads it to the end and closes it. Entries come in the server's order; "."
// and "..", and any name that is not exactly one path segment, are left out, so every entry can
// be joined onto a local folder. `limit` bounds the whole read; none means no deadline. Past the
// walks' totals (core/walk_limits.hpp) the read fails with the listing's too-large text.
awaitable<std::expected<DirEntries, DirReadFailure>> read_remote_dir(
    SftpSession& session, std::string path, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// Takes each READDIR answer's entries in the server's order, while the server prepares the next.
using DirBatchSink = std::function<void(DirEntries& batch)>;

// Leaves the names a folder read keeps: exactly one path segment each, so never ".", "..", an
// empty name or one holding "/" or NUL.
void keep_listable(DirEntries& batch);

// read_remote_dir handing on each answer as it comes.
awaitable<std::expected<void, DirReadFailure>> read_remote_dir_batches(
    SftpSession& session, std::string path, std::optional<std::chrono::steady_clock::duration> limit,
    DirBatchSink sink);

// read_remote_dir as a task of its own for one folder of a crawl: the caller's record (which
// names the folder as `remote_path`) comes back with the folder's entries or the read's failure.
template <class Record>
awaitable<std::pair<Record, Result<DirEntries>>> read_remote_dir_task(std::shared_ptr<SftpSession> session,
                                                                      Record record) {
    auto read = co_await read_remote_dir(*session, record.remote_path);
    if (!read)
        co_return std::pair<Record, Result<DirEntries>>(std::move(record), fail(std::move(read.error().message)));
    co_return std::pair<Record, Result<DirEntries>>(std::move(record), std::move(*read));
}

// The folder a pane path names: trimmed ("" becomes "."); an absolute path without "/." is used
// as it is, anything else is asked of the server, and the trimmed text serves when the server
// gives no answer in time. Never fails.
awaitable<std::string> resolve_listing_path(SftpSession& session, std::string path);

struct RemoteListing {
    std::string folder;
    PackedRemoteEntries entries;  // in listing order
};

// The remote pane's listing of a folder, links with their targets.
awaitable<Result<RemoteListing>> list_remote_dir(SftpSession& session, std::string path);

}  // namespace quillora
