// A one-value hand-over between threads, and a bounded wait for it.
#pragma once
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <optional>

#include "core/runtime.hpp"

namespace quillora {

template <class T>
using Oneshot = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The value, or nothing once `limit` has passed. Unlike `receive || timer`, a value that arrives
// as the timer fires is kept: the losing receive may already have taken it from the channel.
template <class T>
awaitable<std::optional<T>> receive_within(Oneshot<T>& channel, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [order, received, value, timed_out] =
        co_await asio::experimental::make_parallel_group(channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    (void)order;
    (void)timed_out;
    if (received) co_return std::nullopt;
    co_return std::move(value);
}

}  // namespace quillora
