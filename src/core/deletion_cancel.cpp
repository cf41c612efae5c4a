/*
 * Races a deletion's work against a watcher that polls for its cancel; whichever ends first
 * decides the answer.
 */
#include "core/deletion_cancel.hpp"

#include "core/deletion_timings.hpp"

namespace quillora {

namespace {

// A work that throws would leave the race waiting for the watcher, which without an id never ends.
awaitable<Status> without_exceptions(awaitable<Status> work) {
    try {
        co_return co_await std::move(work);
    } catch (...) {
        co_return fail(describe_exception(std::current_exception()));
    }
}

}  // namespace

// The state is asked before the first sleep, so an id already cancelled completes without waiting
// a poll step.
awaitable<void> watch_deletion_cancel(AppState& state, std::optional<std::string> deletion_id) {
    if (!deletion_id) {
        // A timer set to the largest time point keeps the watcher pending, leaving the work to end
        // the race.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(use_awaitable);
        co_return;
    }
    while (!state.is_deletion_cancelled(*deletion_id)) co_await sleep_for(deletion_timings().cancel_poll);
}

awaitable<std::optional<Status>> unless_deletion_cancelled(awaitable<Status> work, AppState& state,
                                                           std::optional<std::string> deletion_id) {
    auto outcome =
        co_await first_of(without_exceptions(std::move(work)), watch_deletion_cancel(state, std::move(deletion_id)));
    // The index follows the argument order of first_of: 0 is the work.
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

}  // namespace quillora
