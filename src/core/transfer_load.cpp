#include "core/transfer_load.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/runtime.hpp"

namespace quillora {

namespace {
std::atomic<int> running_transfers{0};
// Counts every transfer that started, so that a trim knows none came and went while it waited.
std::atomic<std::uint64_t> transfers_started{0};
// How long the process stays without a transfer before the free memory goes back: between the
// files of a batch the next file would take the same pages again, each a fresh fault.
constexpr auto kTrimWhenIdleFor = std::chrono::milliseconds(500);
}  // namespace

TransferLoad::TransferLoad() {
    transfers_started.fetch_add(1);
    running_transfers.fetch_add(1);
}

TransferLoad::~TransferLoad() {
    if (running_transfers.fetch_sub(1) != 1) return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator stands in for glibc's, which is then never started: trimming it
    // would only start it lazily, racing threads that end meanwhile.
    return;
#endif
    const std::uint64_t started = transfers_started.load();
    const auto idle_since = [started] { return running_transfers.load() == 0 && transfers_started.load() == started; };
    auto timer = std::make_shared<asio::steady_timer>(Runtime::get().workers(), kTrimWhenIdleFor);
    timer->async_wait([timer, idle_since](const boost::system::error_code& error) {
        if (error || !idle_since()) return;
        // Walking every arena takes a while: not on a worker.
        asio::post(Runtime::get().blocking(), [idle_since] {
            if (idle_since()) malloc_trim(0);
        });
    });
}

}  // namespace quillora
