// External editing: a remote file staged locally, opened in an editor, and uploaded again after
// every save.
#pragma once
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "watch/external_edit_store.hpp"

namespace quillora {

// The record of the new edit, or of the live one of the same session and path, whose editor is
// started again without downloading anything.
awaitable<Result<ExternalEditRecord>> start_external_edit(AppState& state, AppHandle& app, std::string session_id,
                                                          std::string remote_path,
                                                          std::optional<std::string> preferred_editor);

// Uploads the staged copy once more; on success the record is "synced" and one event says so.
awaitable<Status> retry_external_edit_upload(AppState& state, AppHandle& app, std::string edit_id);

}  // namespace quillora
