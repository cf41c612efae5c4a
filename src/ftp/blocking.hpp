// FTP work runs on the blocking pool; a task that ends abnormally gets the caller's own message.
#pragma once
#include <fmt/format.h>

#include <exception>
#include <string>
#include <type_traits>
#include <variant>

#include "core/runtime.hpp"
#include "ftp/error.hpp"

namespace quillora {

// Runs fn (returning FtpResult<T>) on the blocking pool. An exception from it becomes an error
// without a kind whose text is `task_failure` with the runtime's description in its "{}".
template <class Fn>
auto run_ftp_blocking(Fn fn, std::string_view task_failure) -> awaitable<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    // Named, never a temporary: g++ 12 destroys a temporary argument of a coroutine twice.
    auto guarded = [fn = std::move(fn)]() mutable -> std::variant<R, std::string> {
        try {
            return std::variant<R, std::string>(std::in_place_index<0>, fn());
        } catch (...) {
            return std::variant<R, std::string>(std::in_place_index<1>, describe_exception(std::current_exception()));
        }
    };
    auto outcome = co_await run_blocking(std::move(guarded));
    if (!outcome) co_return R(ftp_fail(other_error(outcome.error())));
    if (auto* failure = std::get_if<std::string>(&*outcome))
        co_return R(ftp_fail(other_error(fmt::format(fmt::runtime(task_failure), *failure))));
    co_return std::get<R>(std::move(*outcome));
}

}  // namespace quillora
