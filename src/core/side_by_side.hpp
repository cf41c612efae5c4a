// Two operations run side by side on the worker pool: `both` waits for the two (an exception of
// one cancels the other), `first_of` takes whichever ends first and cancels the other.
//
// The group's end is handed to a strand that its start runs in too. On a pool of threads both
// operations can end before the group has finished starting them; the awaiting coroutine would
// then go on, and may end, on another thread while the start still registers itself with that
// coroutine's cancellation slot: a write into freed memory. Through the strand the end waits for
// the start. The operations themselves run on the caller's executor, in parallel as before.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <array>
#include <exception>
#include <tuple>
#include <type_traits>
#include <variant>

namespace quillora {

namespace side_by_side_detail {

namespace asio = boost::asio;

// What an operation gives, std::monostate for nothing.
template <typename T>
using valued_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
asio::awaitable<T> valued(asio::awaitable<T> op) {
    return op;
}
inline asio::awaitable<std::monostate> valued(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}

// The group's order of completion, and each operation's exception and value.
template <typename Condition, typename A, typename B>
asio::awaitable<
    std::tuple<std::array<std::size_t, 2>, std::exception_ptr, valued_t<A>, std::exception_ptr, valued_t<B>>>
run_pair(Condition condition, asio::awaitable<A> a, asio::awaitable<B> b) {
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    co_await asio::dispatch(strand, asio::use_awaitable);
    co_return co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, valued(std::move(a)), asio::deferred),
        asio::co_spawn(executor, valued(std::move(b)), asio::deferred))
        .async_wait(condition, asio::bind_executor(strand, asio::use_awaitable));
}

}  // namespace side_by_side_detail

template <typename A, typename B>
boost::asio::awaitable<std::tuple<side_by_side_detail::valued_t<A>, side_by_side_detail::valued_t<B>>> both(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    auto [order, error_a, value_a, error_b, value_b] = co_await side_by_side_detail::run_pair(
        boost::asio::experimental::wait_for_one_error(), std::move(a), std::move(b));
    // The first to fail is the cause; the other may only have been cancelled for it.
    const std::exception_ptr errors[] = {error_a, error_b};
    for (const auto i : order)
        if (errors[i]) std::rethrow_exception(errors[i]);
    co_return std::tuple{std::move(value_a), std::move(value_b)};
}

template <typename A, typename B>
boost::asio::awaitable<std::variant<side_by_side_detail::valued_t<A>, side_by_side_detail::valued_t<B>>> first_of(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    using Outcome = std::variant<side_by_side_detail::valued_t<A>, side_by_side_detail::valued_t<B>>;
    auto [order, error_a, value_a, error_b, value_b] =
        co_await side_by_side_detail::run_pair(boost::asio::experimental::wait_for_one(), std::move(a), std::move(b));
    if (order[0] == 0) {
        if (error_a) std::rethrow_exception(error_a);
        co_return Outcome{std::in_place_index<0>, std::move(value_a)};
    }
    if (error_b) std::rethrow_exception(error_b);
    co_return Outcome{std::in_place_index<1>, std::move(value_b)};
}

}  // namespace quillora
