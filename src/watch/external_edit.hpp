// External editing: a remote file staged locally, opened in an editor, and uploaded again after
// every save.
#pragma once
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sinks.hpp"
#include "watch/external_edit_store.hpp"

namespace quillora {

// Where an edit reports each upload's start and outcome.
using ExternalEditSink = Sink<ExternalEditRecord>;

// The record of the new edit, or of the live one of the same session and path, whose editor is
// started again without downloading anything.
awaitable<Result<ExternalEditRecord>> start_external_edit(AppState& state, ExternalEditSink sink,
                                                          std::string session_id, std::string remote_path,
                                                          std::optional<std::string> preferred_editor);

// Uploads the staged copy once more; on success the record is "synced" and one report says so.
awaitable<Status> retry_external_edit_upload(AppState& state, ExternalEditSink sink, std::string edit_id);

}  // namespace quillora
