#include "core/app.hpp"

#include <mutex>
#include <vector>

#include "sftp/external_edit_store.hpp"

namespace quillora {

namespace {

struct ExitSteps {
    std::mutex mutex;
    std::vector<std::function<void()>> steps;
};

ExitSteps& exit_steps() {
    static ExitSteps* steps = new ExitSteps;  // never destroyed: threads may add during the exit
    return *steps;
}

}  // namespace

void add_exit_step(std::function<void()> step) {
    std::lock_guard guard(exit_steps().mutex);
    exit_steps().steps.push_back(std::move(step));
}

void stop_background_work(AppState& state) {
    stop_external_edits(state, std::nullopt);
    state.stop_dir_watchers(std::nullopt);
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard guard(exit_steps().mutex);
        steps = exit_steps().steps;
    }
    for (auto& step : steps) step();
}

}  // namespace quillora
