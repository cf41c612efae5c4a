// Runs a coroutine to its end on the calling thread, for blocking code that drives one whose
// every step answers at once: the FTP client, which blocks, runs the transfer skeleton this way
// on the blocking thread that holds its connection.
#pragma once
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/runtime.hpp"

namespace quillora {

template <class T>
T run_here(awaitable<T> work) {
    asio::io_context here;
    std::optional<T> result;
    std::exception_ptr thrown;
    asio::co_spawn(here, std::move(work), [&](std::exception_ptr e, T value) {
        thrown = e;
        if (!e) result.emplace(std::move(value));
    });
    here.run();
    if (thrown) std::rethrow_exception(thrown);
    if (!result) throw std::logic_error("a step waited on something that never came");
    return std::move(*result);
}

}  // namespace quillora
