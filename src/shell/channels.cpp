#include "shell/channels.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quillora::shell {

namespace {
// Large enough that terminal bursts rarely wait for the page to read.
constexpr int kPipeBytes = 1 << 20;
constexpr int kMaxIov = 64;
}  // namespace

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> frame(4 + bytes.size());
    const auto n = static_cast<std::uint32_t>(bytes.size());
    frame[0] = static_cast<std::uint8_t>(n);
    frame[1] = static_cast<std::uint8_t>(n >> 8);
    frame[2] = static_cast<std::uint8_t>(n >> 16);
    frame[3] = static_cast<std::uint8_t>(n >> 24);
    std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
    return frame;
}

ChannelHub::~ChannelHub() {
    std::lock_guard lock(mutex_);
    if (flush_source_) g_source_remove(flush_source_);
    for (auto& [id, channel] : channels_) close_locked(channel);
}

ChannelHub::Channel& ChannelHub::channel_for_locked(std::uint64_t local_id, std::uint64_t* id) {
    auto it = by_local_.find(local_id);
    if (it == by_local_.end()) it = by_local_.emplace(local_id, next_id_++).first;
    *id = it->second;
    return channels_[it->second];
}

std::uint64_t ChannelHub::reference(std::uint64_t local_id) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = 0;
    channel_for_locked(local_id, &id);
    return id;
}

int ChannelHub::open_stream(std::uint64_t local_id) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = 0;
    Channel& channel = channel_for_locked(local_id, &id);
    if (channel.closed || channel.fd >= 0) return -1;  // one stream per channel
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    channel.fd = fds[1];
    if (!channel.pending.empty()) schedule_flush_locked();
    return fds[0];
}

bool ChannelHub::send(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.closed) return false;
    it->second.pending.push_back(encode_frame(bytes));
    if (it->second.fd >= 0 && !it->second.watch) schedule_flush_locked();
    return true;
}

void ChannelHub::close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, channel] : channels_) close_locked(channel);
    channels_.clear();
    by_local_.clear();
}

void ChannelHub::close_locked(Channel& channel) {
    if (channel.watch) g_source_remove(channel.watch);
    channel.watch = 0;
    if (channel.fd >= 0) close(channel.fd);
    channel.fd = -1;
    channel.closed = true;
    channel.pending.clear();
}

void ChannelHub::schedule_flush_locked() {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    flush_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_flush, this, nullptr);
}

gboolean ChannelHub::on_flush(gpointer self) {
    static_cast<ChannelHub*>(self)->flush();
    return G_SOURCE_REMOVE;
}

void ChannelHub::flush() {
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    flush_source_ = 0;
    for (auto& [id, channel] : channels_)
        if (channel.fd >= 0 && !channel.watch && !channel.pending.empty()) flush_locked(channel);
}

void ChannelHub::flush_locked(Channel& channel) {
    while (!channel.pending.empty()) {
        iovec iov[kMaxIov];
        int count = 0;
        for (auto it = channel.pending.begin(); it != channel.pending.end() && count < kMaxIov; ++it, ++count) {
            std::size_t skip = count == 0 ? channel.front_written : 0;
            iov[count] = {it->data() + skip, it->size() - skip};
        }
        ssize_t n = writev(channel.fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                channel.watch = g_unix_fd_add(channel.fd, G_IO_OUT, on_writable, this);
                return;
            }
            close_locked(channel);  // the page stopped reading (EPIPE): later sends fail
            return;
        }
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            std::size_t rest = channel.pending.front().size() - channel.front_written;
            if (left < rest) {
                channel.front_written += left;
                break;
            }
            left -= rest;
            channel.pending.pop_front();
            channel.front_written = 0;
        }
    }
}

gboolean ChannelHub::on_writable(gint fd, GIOCondition, gpointer self) {
    auto* hub = static_cast<ChannelHub*>(self);
    std::lock_guard lock(hub->mutex_);
    for (auto& [id, channel] : hub->channels_) {
        if (channel.fd != fd) continue;
        channel.watch = 0;
        hub->flush_locked(channel);
        break;
    }
    return G_SOURCE_REMOVE;
}

}  // namespace quillora::shell
