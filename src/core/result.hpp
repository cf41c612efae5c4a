// Failures are values: the error is the exact message the user sees.
#pragma once
#include <expected>
#include <string>

namespace quillora {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace quillora
