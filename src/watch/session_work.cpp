// Hands the core and the SSH layer the one way to end the work of a session this area owns.
#include "core/app.hpp"
#include "watch/dir_watcher_store.hpp"
#include "watch/external_edit_store.hpp"

namespace quillora {
namespace {

// On the blocking pool: an edit's end deletes its staged files.
awaitable<void> stop_watch_work(AppState& state, std::optional<std::string> session_id) {
    auto stop = [&state, session_id] {
        stop_external_edits(state, session_id);
        stop_dir_watchers(state, session_id);
    };
    (void)co_await run_blocking(std::move(stop));
}

const bool registered = [] {
    register_session_work_stopper(stop_watch_work);
    return true;
}();

}  // namespace
}  // namespace quillora
