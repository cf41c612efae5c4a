// Lets a pipeline that awaits its reply channel ask now and then whether it is to stop, also while
// the server sends nothing at all: a timer puts a tick value into the channel. A tick is taken
// like a reply and arms the next one, so the channel holds at most one and needs room for one
// more value than the replies in flight. A stopped pipeline still awaits what it has in flight
// while the server answers, so its counts stay exact, and leaves it once a whole period passed
// without an answer.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime.hpp"

namespace quillora::sftp {

inline constexpr std::chrono::milliseconds kStopPollPeriod{200};

template <class Value>
class StopTicker {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Value)>;

    // No ticks at all without a `stop` question.
    StopTicker(asio::any_io_executor executor, std::shared_ptr<Channel> channel, Value tick, std::function<bool()> stop)
        : channel_(std::move(channel)), tick_(std::move(tick)), stop_(std::move(stop)) {
        if (stop_) {
            timer_ = std::make_shared<asio::steady_timer>(std::move(executor));
            arm();
        }
    }
    ~StopTicker() {
        if (timer_) timer_->cancel();
    }
    StopTicker(const StopTicker&) = delete;
    StopTicker& operator=(const StopTicker&) = delete;

    enum class Tick { Go, Stop, Abandon };

    // A tick was taken: Stop the first time the pipeline is to stop, Abandon once it is stopping
    // and no reply came since the tick before, else Go.
    Tick on_tick() {
        if (!stop_()) {
            arm();
            return Tick::Go;
        }
        if (stopping_ && !replied_) return Tick::Abandon;
        const bool first = !stopping_;
        stopping_ = true;
        replied_ = false;
        arm();
        return first ? Tick::Stop : Tick::Go;
    }
    // A reply was taken.
    void saw_reply() { replied_ = true; }

private:
    void arm() {
        timer_->expires_after(kStopPollPeriod);
        timer_->async_wait([channel = channel_, tick = tick_, keep = timer_](boost::system::error_code ec) {
            if (!ec) channel->try_send(boost::system::error_code{}, tick);
        });
    }

    std::shared_ptr<Channel> channel_;
    Value tick_;
    std::function<bool()> stop_;
    std::shared_ptr<asio::steady_timer> timer_;
    bool stopping_ = false;
    bool replied_ = false;
};

}  // namespace quillora::sftp
