// A saved connection: what the connection manager lists. Never holds a password or passphrase;
// `has_saved_secret` only says whether the credential store has one under the profile's id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillora::keychain {

// Field order is the order of the file and of every reply.
struct SavedConnectionProfile {
    std::string id;
    std::string name;
    std::optional<std::string> group;
    std::string protocol = "sftp";
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type = "Password";
    std::optional<std::string> key_path;
    bool has_saved_secret = false;
    std::optional<std::string> default_remote_path;
    bool allow_invalid_certs = false;
    std::uint64_t created_at = 0;

    bool operator==(const SavedConnectionProfile&) const = default;
};

BOOST_DESCRIBE_STRUCT(SavedConnectionProfile, (),
                      (id, name, group, protocol, host, port, username, auth_type, key_path, has_saved_secret,
                       default_remote_path, allow_invalid_certs, created_at))

using ProfileList = std::vector<SavedConnectionProfile>;

// The strict reader: unknown keys skipped, a repeated key, a missing required key or a value of the
// wrong type or range refused. File errors end with " at line L column C"; `with_position` false
// leaves that out (records that arrive as command arguments).
Result<ProfileList> read_profile_list(std::string_view text, bool with_position = true);
Result<SavedConnectionProfile> read_profile(std::string_view text, bool with_position = true);

// The same rules for an argument already parsed by the bridge.
Result<ProfileList> read_profile_list_value(const json::value& value);
Result<SavedConnectionProfile> read_profile_value(const json::value& value);

// The file's text: two-space indentation, every key always present, no final line break, "[]" when empty.
std::string write_profile_list(const ProfileList& profiles);

}  // namespace quillora::keychain
