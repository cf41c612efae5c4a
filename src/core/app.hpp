// Start-up and shut-down pieces shared by the window and the headless runner.
#pragma once
#include "core/app_state.hpp"

namespace quillora {

#include <functional>

// The clean-up of the exit: every external edit, every directory watcher, then the steps that
// upper layers added (the SSH connection loops). Safe to run twice.
void stop_background_work(AppState& state);

// A step of the exit's clean-up, added once by the layer that owns what it stops.
void add_exit_step(std::function<void()> step);

}  // namespace quillora
