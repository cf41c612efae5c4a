// Lets a pipeline that awaits its reply channel ask now and then whether it is to stop, also while
// the server sends nothing at all: a timer puts a tick value into the channel. A tick is taken
// like a reply and arms the next one, so the channel holds at most one and needs room for one
// more value than the replies in flight. A stopped pipeline still awaits what it has in flight
// while the server answers, so its counts stay exact, and leaves it once a whole period passed
// without an answer. WRITEs in flight are left only after kWritesLeftAfter without an answer: a
// busy machine easily goes a period without one, and a server that still writes what was left
// would hold bytes no count has, which a resume on another channel then races.
//
// The same ticks find a server that stopped answering: requests outstanding, and nothing asked or
// heard for the silence limit. Silence rather than a deadline per request, since on a slow link a
// request at the back of a full window waits long for the ones ahead of it while answers keep
// coming.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/runtime.hpp"

namespace quillora::sftp {

inline constexpr std::chrono::milliseconds kStopPollPeriod{200};
inline constexpr std::chrono::seconds kWritesLeftAfter{5};

template <class Value>
class StopTicker {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Value)>;
    using Clock = std::chrono::steady_clock;

    // No ticks at all without a `stop` question or a silence limit.
    StopTicker(asio::any_io_executor executor, std::shared_ptr<Channel> channel, Value tick, std::function<bool()> stop,
               std::optional<Clock::duration> silence_limit = std::nullopt)
        : channel_(std::move(channel)), tick_(std::move(tick)), stop_(std::move(stop)), silence_limit_(silence_limit) {
        if (stop_ || silence_limit_) {
            timer_ = std::make_shared<asio::steady_timer>(std::move(executor));
            arm();
        }
    }
    ~StopTicker() {
        if (timer_) timer_->cancel();
    }
    StopTicker(const StopTicker&) = delete;
    StopTicker& operator=(const StopTicker&) = delete;

    enum class Tick { Go, Stop, Abandon, Silent };

    // A tick was taken: Stop the first time the pipeline is to stop, Abandon once it is stopping
    // and no reply came since the tick before (with `writes_in_flight`, none for
    // kWritesLeftAfter), Silent once the server has been silent for the limit (and the pipeline
    // is to leave what it has in flight), else Go.
    Tick on_tick(bool writes_in_flight) {
        if (!stop_ || !stop_()) {
            arm();
            return silent() ? Tick::Silent : Tick::Go;
        }
        if (stopping_ && !replied_ && (!writes_in_flight || Clock::now() - last_sign_ >= kWritesLeftAfter))
            return Tick::Abandon;
        const bool first = !stopping_;
        stopping_ = true;
        replied_ = false;
        arm();
        if (first) return Tick::Stop;
        return silent() ? Tick::Silent : Tick::Go;
    }
    // A request went out.
    void asked() { last_sign_ = Clock::now(); }
    // A reply was taken.
    void saw_reply() {
        replied_ = true;
        last_sign_ = Clock::now();
    }

private:
    // Replies still waiting in the channel came in while the pipeline was busy: not silence.
    bool silent() const { return silence_limit_ && Clock::now() - last_sign_ >= *silence_limit_ && !channel_->ready(); }

    void arm() {
        timer_->expires_after(kStopPollPeriod);
        timer_->async_wait([channel = channel_, tick = tick_, keep = timer_](boost::system::error_code ec) {
            if (!ec) channel->try_send(boost::system::error_code{}, tick);
        });
    }

    std::shared_ptr<Channel> channel_;
    Value tick_;
    std::function<bool()> stop_;
    std::optional<Clock::duration> silence_limit_;
    std::shared_ptr<asio::steady_timer> timer_;
    Clock::time_point last_sign_ = Clock::now();
    bool stopping_ = false;
    bool replied_ = false;
};

}  // namespace quillora::sftp
