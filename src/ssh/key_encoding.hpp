// Private key material in memory, and its hand-over to libssh as an unencrypted OpenSSH key text.
// libssh 0.10 imports an Ed25519 key from PKCS#8 without its public half (the key then cannot be
// used), while its own OpenSSH-format reader handles every key type, so keys we decode ourselves
// are handed over in that format.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora::ssh {

// A string that is wiped when it goes away.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string value) : value_(std::move(value)) {}
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }

    const std::string& str() const { return value_; }
    void wipe();

private:
    std::string value_;
};

// "-----BEGIN OPENSSH PRIVATE KEY-----" text of an RSA, DSA, NIST EC or Ed25519 key.
Result<SecretString> encode_openssh_private_key(EVP_PKEY* key, std::string_view comment);

}  // namespace quillora::ssh
