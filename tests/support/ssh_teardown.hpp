#pragma once
// The end of every SSH test: each session left in the state is disconnected, and the test waits
// until no connection loop or clean-up is still running.
#include <chrono>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "ssh/loop.hpp"

namespace quillora::test {

inline bool disconnect_all_ssh(AppState& state, AppHandle& app) {
    std::vector<std::string> ids;
    state.ssh_sessions.lock.lock_shared_blocking();
    for (const auto& [id, session] : state.ssh_sessions.map) ids.push_back(id);
    state.ssh_sessions.lock.unlock_shared();
    for (const auto& id : ids)
        invoke(state, app, "ssh_disconnect", "{\"sessionId\":" + json::serialize(json::string(id)) + "}");
    return wait_for_ssh_idle(std::chrono::seconds(30));
}

}  // namespace quillora::test
