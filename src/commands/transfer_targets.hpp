// The files a transfer touches, as keys of the transfer queue: a local file by its canonical path,
// a remote one by its server's account (RemoteFiles::account_key) and its path. A transfer waits here
// until no other one writes what it reads or writes, or reads what it writes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/remote_files.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/target_queue.hpp"

namespace quillora {

// One queue for the process: the files are the machine's and the servers', not a state's.
TargetQueue& transfer_targets();

TargetQueue::Claim local_target(const std::filesystem::path& local, TargetQueue::Use use);
TargetQueue::Claim remote_target(const RemoteFiles& files, std::string_view remote_path, TargetQueue::Use use);

// The path as a key: "//" and "." pieces and a trailing "/" make no other file.
std::string remote_key_path(std::string_view remote_path);

// The transfer's turn at all its files, or "Transfer cancelled by user" when it was cancelled
// while it waited.
awaitable<Result<TargetQueue::Hold>> wait_for_targets(AppState& state, const std::string& transfer_id,
                                                      std::vector<TargetQueue::Claim> claims);

}  // namespace quillora
