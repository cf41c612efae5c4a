#include "keychain/vault.hpp"

#include <fmt/format.h>

#include <system_error>

#include "keychain/store_files.hpp"

namespace quillora::keychain {

namespace fs = std::filesystem;

Result<std::optional<std::string>> load_vault_file() {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    auto path = profiles_data_dir(kVaultFileName);
    if (!path) return fail(path.error());
    if (!metadata_readable(*path)) return std::optional<std::string>();
    auto text = read_utf8_file(*path);
    if (!text) return fail(fmt::format("Failed to read vault file: {}", text.error()));
    return std::optional<std::string>(std::move(*text));
}

Status save_vault_file(std::string_view content) {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    auto path = profiles_data_dir(kVaultFileName);
    if (!path) return fail(path.error());
    return write_file_atomically(*path, content);
}

Status delete_vault_file() {
    std::lock_guard lock(PROFILE_STORE_LOCK);
    auto path = profiles_data_dir(kVaultFileName);
    if (!path) return fail(path.error());
    std::error_code ec;
    if (metadata_readable(*path)) fs::remove(*path, ec);  // a file that stays is not an error
    return {};
}

}  // namespace quillora::keychain
