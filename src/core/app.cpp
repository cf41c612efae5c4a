/*
 * Keeps session stoppers and exit steps in two lists behind one mutex. The exit raises the
 * cancel-all flag, awaits the stoppers one by one on the workers, then calls the steps on the
 * calling thread. Both lists are copied under the mutex and run after its release, so it is never
 * held across a suspension and a callback may register more.
 */
#include "core/app.hpp"

#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace quillora {

namespace {

struct ShutdownRegistry {
    std::mutex mutex;
    std::vector<SessionWorkStopper> stoppers;
    std::vector<std::function<void()>> exit_steps;
};

ShutdownRegistry& registry() {
    static ShutdownRegistry* r = new ShutdownRegistry;  // never destroyed: threads may add during the exit
    return *r;
}

}  // namespace

void register_session_work_stopper(SessionWorkStopper stopper) {
    std::lock_guard guard(registry().mutex);
    registry().stoppers.push_back(stopper);
}

awaitable<void> stop_session_work(AppState& state, std::optional<std::string> session_id) {
    std::vector<SessionWorkStopper> list;
    {
        std::lock_guard guard(registry().mutex);
        list = registry().stoppers;
    }
    for (auto stopper : list) co_await stopper(state, session_id);
}

void add_exit_step(std::function<void()> step) {
    std::lock_guard guard(registry().mutex);
    registry().exit_steps.push_back(std::move(step));
}

void stop_background_work(AppState& state) {
    state.raise_cancel_all();
    try {
        asio::co_spawn(Runtime::get().workers(), stop_session_work(state, std::nullopt), asio::use_future).get();
    } catch (const std::exception& e) {
        // A stopper's exception comes out of get() and ends here, so the exit steps still run.
        log_error("app_lib", "Stopping the sessions' work failed: {}", e.what());
    }
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard guard(registry().mutex);
        steps = registry().exit_steps;
    }
    // The list is not emptied: a second call runs every step again.
    for (auto& step : steps) step();
}

}  // namespace quillora
