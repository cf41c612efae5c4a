// Trust in a downloaded package: the release's manifest (version, platform, file, size, SHA-256)
// signed with Ed25519, the signature travelling Base64-encoded in the update answer.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora {

struct PackageManifest {
    std::string version;    // cleaned, as in the update folder's name
    std::string file_name;  // as saved
    std::uint64_t size = 0;
    std::string sha256_hex;  // lower case
};

// The signed text: "quillora-update 1", "version …", "platform linux", "arch x86_64", "file …",
// "size …", "sha256 …", each line ending in "\n".
std::string manifest_text(const PackageManifest& manifest);

// Checks the Base64 Ed25519 signature of the manifest against the Base64 32-byte public key;
// the failure says why, for "Update package failed verification: {}".
Status verify_manifest_signature(std::string_view manifest, std::string_view signature_base64,
                                 std::string_view public_key_base64);

// SHA-256 over bytes as they stream past.
class Sha256Stream {
public:
    Sha256Stream();
    void update(std::string_view bytes);
    std::string hex_digest();

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace quillora
