// The desktop's secret store (Secret Service over D-Bus), entries addressed by service and user.
// There is deliberately no fallback: without a running service every call fails.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::platform {

struct SecretStoreError {
    bool unavailable = false;  // the store itself could not be reached
    std::string message;       // the store's own text
};

template <class T>
using SecretResult = std::expected<T, SecretStoreError>;

// Empty when no entry has these names.
SecretResult<std::optional<std::string>> secret_lookup(std::string_view service, std::string_view user);
// Replaces an earlier entry with the same names.
SecretResult<void> secret_store(std::string_view service, std::string_view user, std::string_view label,
                                std::string_view secret);
// No entry with these names counts as success.
SecretResult<void> secret_clear(std::string_view service, std::string_view user);

}  // namespace quillora::platform
