// A test host: keeps every event, channel write and exit request in order. Thread-safe, since
// command bodies emit from worker threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"

namespace quillora::testing {

struct RecordedEvent {
    std::string event;
    std::string payload_json;
};

struct RecordedChannelSend {
    std::uint64_t channel_id = 0;
    std::vector<std::uint8_t> bytes;
};

class RecordingApp : public AppHandle {
public:
    void emit_json(std::string_view event, std::string payload_json) override {
        RecordedEvent recorded{std::string(event), std::move(payload_json)};
        std::function<void(const RecordedEvent&)> watcher;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(recorded);
            ++generation_;
            watcher = on_event_;
        }
        changed_.notify_all();
        if (watcher) watcher(recorded);
    }

    // Runs on the emitting thread after each event is recorded: a user who acts on what they see.
    void on_event(std::function<void(const RecordedEvent&)> watcher) {
        std::lock_guard lock(mutex_);
        on_event_ = std::move(watcher);
    }

    // A stalled page makes this sender wait for room, as the window's channel queue does.
    bool send_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) override {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return !stall_room_ || *stall_room_ >= bytes.size(); });
            if (closed_channels_.contains(channel_id)) return false;
            record_locked(channel_id, bytes);
        }
        changed_.notify_all();
        return true;
    }

    ChannelOffer offer_channel(std::uint64_t channel_id, std::span<const std::uint8_t> bytes,
                               std::function<void()> on_room) override {
        {
            std::unique_lock lock(mutex_);
            if (stall_room_ && *stall_room_ < bytes.size()) {
                ++refused_offers_;
                ++generation_;
                if (on_room) room_waiters_.push_back(std::move(on_room));
                lock.unlock();
                changed_.notify_all();
                return ChannelOffer::Full;
            }
        }
        // There is room: sent as send_channel (or a test's own form of it) sends.
        return send_channel(channel_id, bytes) ? ChannelOffer::Sent : ChannelOffer::Gone;
    }

    // A page that takes `room` more bytes of channel output and then acknowledges nothing until
    // unstall_channels().
    void stall_channels_after(std::size_t room) {
        std::lock_guard lock(mutex_);
        stall_room_ = room;
    }
    // The page takes output again: waiting senders go on, refused ones are woken.
    void unstall_channels() {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(mutex_);
            stall_room_.reset();
            waiters.swap(room_waiters_);
        }
        room_.notify_all();
        for (auto& wake : waiters) wake();
    }
    std::size_t refused_offers() const {
        std::lock_guard lock(mutex_);
        return refused_offers_;
    }

    void request_exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            exit_codes_.push_back(code);
            ++generation_;
        }
        changed_.notify_all();
    }

    // Later sends to this channel answer false, as when the page dropped it.
    void close_channel(std::uint64_t channel_id) {
        std::lock_guard lock(mutex_);
        closed_channels_.insert(channel_id);
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Payloads of one event name, in emit order.
    std::vector<std::string> payloads(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.event == event) out.push_back(e.payload_json);
        return out;
    }
    std::vector<RecordedChannelSend> channel_sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    // Every byte sent to one channel, concatenated in order.
    std::vector<std::uint8_t> channel_bytes(std::uint64_t channel_id) const {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> out;
        for (const auto& s : sends_)
            if (s.channel_id == channel_id) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        return out;
    }
    std::vector<int> exit_requests() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        sends_.clear();
        exit_codes_.clear();
    }

    // Waits until the recorded state satisfies pred (given this object); false on timeout.
    bool wait_until(const std::function<bool(const RecordingApp&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto seen = generation_;
            lock.unlock();
            const bool done = pred(*this);
            lock.lock();
            if (done) return true;
            // A change made while pred ran is not waited for again.
            if (generation_ != seen) continue;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && generation_ == seen) return false;
        }
    }
    // Waits for at least `count` events named `event`; false on timeout.
    bool wait_for_event(std::string_view event, std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_until([&](const RecordingApp& a) { return a.payloads(event).size() >= count; }, timeout);
    }

private:
    void record_locked(std::uint64_t channel_id, std::span<const std::uint8_t> bytes) {
        if (stall_room_) *stall_room_ -= bytes.size();
        sends_.push_back({channel_id, {bytes.begin(), bytes.end()}});
        ++generation_;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::condition_variable room_;
    std::optional<std::size_t> stall_room_;
    std::vector<std::function<void()>> room_waiters_;
    std::size_t refused_offers_ = 0;
    std::vector<RecordedEvent> events_;
    std::vector<RecordedChannelSend> sends_;
    std::vector<int> exit_codes_;
    std::set<std::uint64_t> closed_channels_;
    std::function<void(const RecordedEvent&)> on_event_;
    std::uint64_t generation_ = 0;
};

}  // namespace quillora::testing
