#include "core/app.hpp"

#include <mutex>
#include <vector>

namespace quillora {

namespace {
std::mutex g_mutex;
std::vector<SessionWorkStopper>& stoppers() {
    static std::vector<SessionWorkStopper> list;
    return list;
}
}  // namespace

void register_session_work_stopper(SessionWorkStopper stopper) {
    std::lock_guard guard(g_mutex);
    stoppers().push_back(stopper);
}

void stop_session_work(AppState& state, const std::optional<std::string>& session_id) {
    std::vector<SessionWorkStopper> list;
    {
        std::lock_guard guard(g_mutex);
        list = stoppers();
    }
    for (auto stopper : list) stopper(state, session_id);
}

void stop_background_work(AppState& state) { stop_session_work(state, std::nullopt); }

}  // namespace quillora
