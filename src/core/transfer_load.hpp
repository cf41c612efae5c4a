// Held by each running transfer. Transfers take large buffers, spread over the allocator's
// per-thread arenas; once the last transfer ends, the free part of them goes back to the system,
// so a load leaves the process as large as it found it: once no transfer has run for a moment.
#pragma once

namespace quillora {

class TransferLoad {
public:
    TransferLoad();
    ~TransferLoad();
    TransferLoad(const TransferLoad&) = delete;
    TransferLoad& operator=(const TransferLoad&) = delete;
};

}  // namespace quillora
