#include "core/transfer_load.hpp"

#include <malloc.h>

#include <atomic>

#include "core/runtime.hpp"

namespace quillora {

namespace {
std::atomic<int> running_transfers{0};
}  // namespace

TransferLoad::TransferLoad() { running_transfers.fetch_add(1); }

TransferLoad::~TransferLoad() {
    if (running_transfers.fetch_sub(1) != 1) return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator stands in for glibc's, which is then never started: trimming it
    // would only start it lazily, racing threads that end meanwhile.
    return;
#endif
    // Walking every arena takes a while: not on a worker. A transfer that started meanwhile only
    // finds less memory kept for it.
    asio::post(Runtime::get().blocking(), [] {
        if (running_transfers.load() == 0) malloc_trim(0);
    });
}

}  // namespace quillora
