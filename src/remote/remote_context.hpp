// What the strategies of a remote-to-remote transfer share: the call's normalised arguments and
// its progress reporter. Each strategy sends its own last event.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/conflict_action.hpp"
#include "core/remote_files.hpp"
#include "core/remote_streams.hpp"
#include "core/transfer_progress.hpp"
#include "ssh/session.hpp"
#include "remote/remote_to_remote.hpp"

namespace quillora {

struct RemoteTransferContext {
    AppState& state;
    std::string src_session_id;  // as received, for lookups and messages
    std::string dest_session_id;
    std::string transfer_id;
    std::string src_path;  // normalised
    std::string dest_path;
    ConflictAction conflict;
    std::uint64_t total = 0;  // 0: unknown
    ProgressReporter progress;
};

// The server copies the file itself: success, a failure, or nothing when the streamed copy
// should do it instead.
awaitable<std::optional<Status>> server_side_copy(RemoteTransferContext& ctx, const SshSession& session);
// From one session into another (or the same one) where both ends stream straight, resuming a
// partial destination.
awaitable<Status> streamed_copy(RemoteTransferContext& ctx);
// Through a private local file, where an end does not stream straight.
awaitable<Status> relay_through_temp_file(RemoteTransferContext& ctx);

// Each end's engine: "Source session '{}' not found" or "Destination session '{}' not found"
// when its id names no session.
awaitable<Result<std::unique_ptr<RemoteFiles>>> source_files(RemoteTransferContext& ctx);
awaitable<Result<std::unique_ptr<RemoteFiles>>> destination_files(RemoteTransferContext& ctx);
// The same, each end opened on its server.
awaitable<Result<std::unique_ptr<StreamedRead>>> open_source(RemoteTransferContext& ctx);
awaitable<Result<std::unique_ptr<StreamedWrite>>> open_destination(RemoteTransferContext& ctx);

// Whether the destination file is there; a missing session or a failed check counts as no file.
awaitable<bool> destination_exists(RemoteTransferContext& ctx);

}  // namespace quillora
