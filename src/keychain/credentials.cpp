/*
 * Reads, stores and deletes one secret per profile id through the platform credential store,
 * turning its failures into message text. The three operations keep no state and file under the
 * same service name, so a secret stored for an id is the one that reading and deleting look up.
 */
#include "keychain/credentials.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/secrets.hpp"

namespace quillora::keychain {
namespace {

// An unavailable store gets the same wording whatever was asked of it. Otherwise operation_text
// must hold one {} for the cause; fmt::runtime puts off checking it until the call.
std::string store_error(const platform::SecretStoreError& e, std::string_view operation_text) {
    if (e.unavailable) return fmt::format("Keyring error: {}", e.message);
    return fmt::format(fmt::runtime(operation_text), e.message);
}

}  // namespace

Result<std::optional<std::string>> keychain_read_secret(std::string_view profile_id) {
    auto found = platform::secret_lookup(kCredentialService, profile_id);
    if (!found) return fail(store_error(found.error(), "Failed to read secret: {}"));
    // Another program may have filed bytes that are not text; the reply must stay valid JSON.
    if (*found) return std::optional<std::string>(sanitize_utf8(**found));
    return std::optional<std::string>();
}

Status keychain_store_secret(std::string_view profile_id, std::string_view secret) {
    auto label = fmt::format("Quillora saved connection {}", profile_id);
    auto stored = platform::secret_store(kCredentialService, profile_id, label, secret);
    if (!stored) return fail(store_error(stored.error(), "Failed to store secret: {}"));
    return {};
}

Status keychain_delete_secret(std::string_view profile_id) {
    auto cleared = platform::secret_clear(kCredentialService, profile_id);
    if (!cleared) return fail(store_error(cleared.error(), "Failed to delete secret: {}"));
    return {};
}

}  // namespace quillora::keychain
