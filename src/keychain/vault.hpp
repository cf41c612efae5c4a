// The vault file: text the interface encrypts itself. Stored and answered byte for byte, never
// parsed here.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora::keychain {

inline constexpr std::string_view kVaultFileName = "vault.json";

// Empty when no vault was saved.
Result<std::optional<std::string>> load_vault_file();
Status save_vault_file(std::string_view content);
// Succeeds whether or not there was a file.
Status delete_vault_file();

}  // namespace quillora::keychain
