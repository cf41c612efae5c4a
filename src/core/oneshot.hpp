// A one-value hand-over between threads, a bounded wait for it, and a receive that takes a value
// already there at once.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include "core/runtime.hpp"

namespace quillora {

template <class T>
using Oneshot = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The value, or nothing once `limit` has passed; a value that arrives as the limit is reached is
// kept. The wait looks at the channel rather than racing a receive against a timer: Boost 1.81
// leaves a buffered channel refusing try_send after a receive on it was cancelled, so a value
// sent just after a lost race vanished.
template <class T>
awaitable<std::optional<T>> receive_within(Oneshot<T>& channel, std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    constexpr Clock::duration kLongestPause = std::chrono::milliseconds(10);
    const auto deadline = Clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Clock::duration pause = std::chrono::milliseconds(1);
    for (;;) {
        std::optional<T> value;
        channel.try_receive([&](boost::system::error_code ec, T received) {
            if (!ec) value = std::move(received);
        });
        if (value) co_return value;
        const auto now = Clock::now();
        if (now >= deadline) co_return std::nullopt;
        timer.expires_after(std::min(pause, deadline - now));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
        if (ec) co_return std::nullopt;
        pause = std::min(pause * 2, kLongestPause);
    }
}

// The next value of a channel. One already buffered is taken at once: awaiting it would still go
// round the executor's queue, and on a pool often resume on another thread, once per value.
template <class Executor, class Traits, class T>
awaitable<std::tuple<boost::system::error_code, T>> receive_next(
    asio::experimental::basic_concurrent_channel<Executor, Traits, void(boost::system::error_code, T)>& channel) {
    std::optional<std::tuple<boost::system::error_code, T>> ready;
    channel.try_receive([&ready](boost::system::error_code ec, T value) { ready.emplace(ec, std::move(value)); });
    if (ready) co_return std::move(*ready);
    co_return co_await channel.async_receive(asio::as_tuple(use_awaitable));
}

}  // namespace quillora
