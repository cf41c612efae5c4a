#include "keychain/vault.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_files.hpp"
#include "core/text.hpp"
#include "keychain/store_files.hpp"

namespace quillora::keychain {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::keychain::vault";

bool truthy(const json::value* member) {
    if (!member) return false;
    switch (member->kind()) {
        case json::kind::null: return false;
        case json::kind::bool_: return member->get_bool();
        case json::kind::int64: return member->get_int64() != 0;
        case json::kind::uint64: return member->get_uint64() != 0;
        case json::kind::double_: return member->get_double() != 0 && member->get_double() == member->get_double();
        case json::kind::string: return !member->get_string().empty();
        default: return true;
    }
}

// What the interface takes for a vault: JSON with a truthy version, salt and check.
bool holds_a_vault(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return false;
    if (trim_unicode_space(*text).empty()) return true;  // nothing in it worth keeping
    boost::system::error_code ec;
    json::value root = json::parse(*text, ec);
    const json::object* object = ec ? nullptr : root.if_object();
    return object && truthy(object->if_contains("version")) && truthy(object->if_contains("salt")) &&
           truthy(object->if_contains("check"));
}

}  // namespace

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
    // The interface starts a new vault when the old one does not load; the old one may still hold
    // passwords the user can recover, so it is kept rather than written over.
    if (metadata_readable(*path) && !holds_a_vault(*path)) {
        auto kept = move_aside(*path);
        if (!kept) return fail(fmt::format("Failed to keep a copy of the unreadable vault file: {}", kept.error()));
        log_warn(kTarget, "Vault file could not be read as a vault; kept it as '{}'", to_display_path(*kept));
    }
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
