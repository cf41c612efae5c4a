// Byte channels from the backend to the page. The page names its channels with its own numbers; the
// host gives each a program-wide id, so a page that reloads never receives an older page's bytes.
// Each channel is a pipe whose read end is the body of the page's streaming request; messages are
// framed as a 4-byte little-endian length and the bytes.
#pragma once
#include <glib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace quillora::shell {

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> bytes);

class ChannelHub {
public:
    ChannelHub() = default;
    ~ChannelHub();
    ChannelHub(const ChannelHub&) = delete;
    ChannelHub& operator=(const ChannelHub&) = delete;

    // Main thread. The program-wide id of the current page's channel `local_id`.
    std::uint64_t reference(std::uint64_t local_id);
    // Main thread. The read end of the channel's stream for the page (owned by the caller), or -1.
    int open_stream(std::uint64_t local_id);
    // Any thread. Queues one message; false when the channel is unknown, closed or its page is gone.
    bool send(std::uint64_t id, std::span<const std::uint8_t> bytes);
    // Main thread. The page was replaced: every channel closes.
    void close_all();

private:
    struct Channel {
        int fd = -1;           // write end, once the page opened the stream
        bool closed = false;
        guint watch = 0;       // waiting for the pipe to drain
        std::deque<std::vector<std::uint8_t>> pending;
        std::size_t front_written = 0;
    };

    Channel& channel_for_locked(std::uint64_t local_id, std::uint64_t* id);
    void schedule_flush_locked();
    void flush();
    void flush_locked(Channel& channel);
    void close_locked(Channel& channel);
    static gboolean on_flush(gpointer self);
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);

    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Channel> channels_;
    std::map<std::uint64_t, std::uint64_t> by_local_;  // the current page's numbers
    bool flush_scheduled_ = false;
    guint flush_source_ = 0;
};

}  // namespace quillora::shell
