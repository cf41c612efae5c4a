// Byte channels from the backend to the page. The page names its channels with its own numbers;
// the host gives each a program-wide id, so a page that reloads never receives an older page's
// bytes. Messages of all channels wait in one queue, in send order, and reach the page once per
// turn of the main loop as one script call carrying them Base64-encoded.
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
    // Runs a script in the page; called on the main thread.
    using RunScript = std::function<void(const std::string& script)>;
    explicit ChannelHub(RunScript run_script) : run_script_(std::move(run_script)) {}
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
    // Main thread. Hands every queued message to the page now.
    void flush();

    // The script that delivers these messages ([the page's number, Base64 bytes] in order).
    static std::string delivery_script(std::span<const std::pair<std::uint64_t, std::string>> messages);

private:
    static int on_flush(void* self);
    void schedule_locked();

    RunScript run_script_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::uint64_t> open_;      // program-wide id -> the page's number
    std::map<std::uint64_t, std::uint64_t> by_local_;  // the page's number -> program-wide id
    std::vector<std::pair<std::uint64_t, std::string>> pending_;  // Base64, in send order
    unsigned flush_source_ = 0;
};

}  // namespace quillora::shell
