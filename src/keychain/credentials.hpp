// One secret per saved profile in the credential store: service "quillora", user = the profile id.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora::keychain {

inline constexpr std::string_view kCredentialService = "quillora";

// Empty when no secret is stored for this id.
Result<std::optional<std::string>> keychain_read_secret(std::string_view profile_id);
Status keychain_store_secret(std::string_view profile_id, std::string_view secret);
// An id without a secret counts as success.
Status keychain_delete_secret(std::string_view profile_id);

}  // namespace quillora::keychain
