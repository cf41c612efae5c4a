// What a remote deletion answers whatever the engine: the folders it refuses and its cancel by
// deletion id.
#pragma once
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

inline constexpr const char* kDeletionCancelled = "Deletion cancelled by user";
inline constexpr const char* kRefusedDeletionRoot = "Cannot delete root or empty directory";

// Completes as soon as the deletion id is cancelled; never without an id.
awaitable<void> watch_deletion_cancel(AppState& state, std::optional<std::string> deletion_id);

// Runs the work until it ends, or until the deletion id is cancelled: then the work is dropped
// where it stands and nothing is answered.
awaitable<std::optional<Status>> unless_deletion_cancelled(awaitable<Status> work, AppState& state,
                                                           std::optional<std::string> deletion_id);

}  // namespace quillora
