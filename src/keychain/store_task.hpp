// Store operations run on the blocking pool; an operation that ends abnormally answers the
// command's worker-failure text instead of escaping.
#pragma once
#include <fmt/format.h>

#include <exception>
#include <type_traits>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora::keychain {

inline constexpr const char* kKeychainWorkerFailed = "Keychain worker task failed: {}";
inline constexpr const char* kVaultWorkerFailed = "Vault worker task failed: {}";

// `failure_text` is one of the two texts above.
template <class Fn>
auto run_store_task(const char* failure_text, Fn fn) -> awaitable<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    auto guarded = [failure_text, fn = std::move(fn)]() -> R {
        try {
            return fn();
        } catch (...) {
            return fail(fmt::format(fmt::runtime(failure_text), describe_exception(std::current_exception())));
        }
    };
    // Named: g++ 12 destroys a capturing lambda passed as a temporary inside co_await twice.
    Result<R> outcome = co_await run_blocking(std::move(guarded));
    if (!outcome) co_return R(fail(std::move(outcome.error())));
    co_return std::move(*outcome);
}

}  // namespace quillora::keychain
