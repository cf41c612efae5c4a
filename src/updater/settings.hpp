// Where updates come from and how they are trusted. The shipped values are the defaults; tests and
// the test build point them at their own server and key.
#pragma once
#include <string>
#include <vector>

namespace quillora {

// This build's place in the update service's catalogue.
inline constexpr const char* kUpdatePlatform = "linux";
inline constexpr const char* kUpdateArch = "x86_64";

struct UpdateSettings {
    // Base address of the update service; the check asks endpoint/platform/arch/version.
    std::string update_endpoint;
    // Hosts a package may be downloaded from, exactly.
    std::vector<std::string> allowed_update_hosts;
    // The service's own domain: every sub-domain of it is allowed too.
    std::string allowed_update_domain;
    // Base64 of the 32-byte Ed25519 key that signs release manifests; empty trusts nothing.
    std::string update_public_key;
};

UpdateSettings default_update_settings();

// The settings in force now (a copy, so a change never reaches a download half-way).
UpdateSettings update_settings();
void set_update_settings(UpdateSettings settings);

}  // namespace quillora
