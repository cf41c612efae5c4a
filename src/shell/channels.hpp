// Byte channels from the backend to the page. The page names its channels with its own numbers;
// the host gives each a program-wide id, so a page that reloads never receives an older page's
// bytes. Messages of all channels wait in one queue, in send order, and reach the page once per
// turn of the main loop, Base64-encoded, in batches of bounded size.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quillora::shell {

// Appends the standard Base64 form (with padding) of bytes to out.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

class ChannelHub {
public:
    // [the page's channel number, Base64 bytes], in send order.
    using Batch = std::vector<std::pair<std::uint64_t, std::string>>;
    // Hands a batch to the page; called on the main thread.
    using Deliver = std::function<void(const Batch& batch)>;
    explicit ChannelHub(Deliver deliver) : deliver_(std::move(deliver)) {}
    ~ChannelHub();
    ChannelHub(const ChannelHub&) = delete;
    ChannelHub& operator=(const ChannelHub&) = delete;

    // Main thread. The program-wide id of the current page's channel `local_id`.
    std::uint64_t reference(std::uint64_t local_id);
    // Any thread. Queues one message; false when the channel is unknown, closed or its page is gone.
    bool send(std::uint64_t id, std::span<const std::uint8_t> bytes);
    // Main thread. The page closed one channel, or was replaced and so closed all of them.
    void close(std::uint64_t local_id);
    void close_all();
    // Main thread. Hands the page the next batch of queued messages; true when more are waiting.
    bool flush();
    // Main thread. Hands the page every queued message now.
    void flush_all();

    // One call of the page's receiver with the batch.
    static std::string delivery_script(const Batch& batch);

private:
    static int on_flush(void* self);
    void schedule_locked();

    Deliver deliver_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::uint64_t> open_;      // program-wide id -> the page's number
    std::map<std::uint64_t, std::uint64_t> by_local_;  // the page's number -> program-wide id
    Batch pending_;
    unsigned flush_source_ = 0;
};

}  // namespace quillora::shell
