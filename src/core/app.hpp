// Start-up and shut-down pieces shared by the window and the headless runner.
#pragma once
#include "core/app_state.hpp"

namespace quillora {

// The clean-up of the exit: every external edit, then every directory watcher. Safe to run twice.
void stop_background_work(AppState& state);

}  // namespace quillora
