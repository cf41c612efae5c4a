// The one transfer skeleton: a whole file between the local disk and a server, whatever protocol
// the session speaks. The engine reaches its server and supplies its own steps (core/transfer_steps).
#pragma once
#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/remote_files.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/transfer_steps.hpp"

namespace quillora {

// The transfer commands' way in: the session's engine runs the skeleton over its steps, with
// progress events "sftp:progress:" + the transfer id.
awaitable<Status> download_file(RemoteFiles& files, AppState& state, AppHandle& app, FileTransferJob job);

awaitable<Status> upload_file(RemoteFiles& files, AppState& state, AppHandle& app, FileTransferJob job);

// The skeleton itself, over steps an engine made.
awaitable<Status> run_download(AppState& state, AppHandle& app, DownloadSteps& steps, FileTransferJob job);
awaitable<Status> run_upload(AppState& state, AppHandle& app, UploadSteps& steps, FileTransferJob job);

}  // namespace quillora
