// Start-up and shut-down pieces shared by the window and the headless runner.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "core/runtime.hpp"

namespace quillora {

// Ends the long-lived work bound to one session (every session when none is given). The layers
// above that own such work register it at start-up, so the core and the SSH layer can stop it
// without knowing it. A task on the workers: it never blocks one.
using SessionWorkStopper = awaitable<void> (*)(AppState& state, std::optional<std::string> session_id);
void register_session_work_stopper(SessionWorkStopper stopper);

// Runs the registered stoppers in their registration order.
awaitable<void> stop_session_work(AppState& state, std::optional<std::string> session_id);

// The clean-up of the exit: every running command is told to stop (the cancel-all flag), the work
// of every session ends, then the steps that upper layers added (the SSH connection loops). Waits
// for the workers, so it never runs on one. Safe to run twice.
void stop_background_work(AppState& state);

// A step of the exit's clean-up, added once by the layer that owns what it stops.
void add_exit_step(std::function<void()> step);

}  // namespace quillora
