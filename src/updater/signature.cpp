/*
 * Checks that a package's description was signed with the release key. Sha256Stream yields the
 * digest that a PackageManifest holds, manifest_text turns the manifest into the signed text, and
 * verify_manifest_signature checks that text through OpenSSL. The signature covers the text alone,
 * so the package's bytes count only through the digest and size in it.
 */
#include "updater/signature.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/text.hpp"
#include "updater/settings.hpp"

namespace quillora {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// Standard Base64 with its padding, nothing else; none when the text is not that.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return std::nullopt;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Padding may stand only at the end: "AB=C" has padding 0 but a "=" at index 2, below 4, and
    // is refused.
    if (text.find('=') < text.size() - padding) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes. A 32-byte key is 44 characters with one "=",
    // so it returns 33 and one is taken off.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace

// The signature covers these exact bytes, so a changed order, space or final newline makes
// existing signatures fail. Platform and arch are this build's own, so a manifest signed for
// others does not match.
std::string manifest_text(const PackageManifest& m) {
    return fmt::format("quillora-update 1\nversion {}\nplatform {}\narch {}\nfile {}\nsize {}\nsha256 {}\n", m.version,
                       kUpdatePlatform, kUpdateArch, m.file_name, m.size, m.sha256_hex);
}

Status verify_manifest_signature(std::string_view manifest, std::string_view signature_base64,
                                 std::string_view public_key_base64) {
    const std::string_view key_text = trim_unicode_space(public_key_base64);
    if (key_text.empty()) return fail("no update public key is configured");
    auto key_bytes = decode_base64(key_text);
    if (!key_bytes || key_bytes->size() != kPublicKeySize)
        return fail("the update public key is not a Base64 Ed25519 public key");
    auto signature = decode_base64(trim_unicode_space(signature_base64));
    if (!signature || signature->size() != kSignatureSize)
        return fail("the signature is not a Base64 Ed25519 signature");

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named here.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail("the update public key is not a Base64 Ed25519 public key");
    const int verified = EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                                          reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
    // The call returns 0 for a mismatch and may return a negative value for other errors, so only
    // 1 is accepted.
    if (verified != 1) return fail("the signature does not match the package");
    return {};
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
}

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

// Finishes the context, so call it once, after the last update(). Two digits per byte keep leading
// zeros: 10 becomes "0a", and 32 bytes give 64 characters.
std::string Sha256Stream::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace quillora
