// Reader for PuTTY private key files (.ppk, format versions 2 and 3). The key comes out as an
// unencrypted OpenSSH key text, which libssh imports; the file's MAC is checked before any key
// field is read, the private half is checked against the public one, and the Argon2 cost a
// version 3 file asks for is capped before anything is allocated.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ssh/key_encoding.hpp"

namespace quillora::ssh {

struct PpkKey {
    std::string algorithm;  // as the file names it, e.g. "ssh-ed25519"
    std::string comment;
    std::vector<std::uint8_t> public_blob;  // the SSH wire form of the public key
    SecretString private_key_text;          // unencrypted OpenSSH format, for libssh
};

// Most a version 3 file may ask of Argon2: at most 256 MiB, and memory times passes at most
// 8 GiB (puttygen's default is 8 MiB with a pass count tuned to about 0.1 s).
inline constexpr std::uint32_t kPpkMaxArgon2MemoryKib = 256 * 1024;
inline constexpr std::uint64_t kPpkMaxArgon2WorkKib = 8ull * 1024 * 1024;
inline constexpr std::uint32_t kPpkMaxArgon2Parallelism = 16;

// Shared with the other key formats: a protected key and no passphrase.
inline constexpr const char* kKeyNeedsPassphrase = "the key is protected by a passphrase, but none was given";

bool is_ppk_text(std::string_view text);

// Decodes and decrypts a .ppk file. An empty passphrase counts as none. Errors are short texts
// meant to follow "Failed to load private key '...': ".
Result<PpkKey> read_ppk(std::string_view text, std::optional<std::string_view> passphrase);

// The step after the MAC check: the key from its public and decrypted private blobs, checked
// to be one key pair. Apart from read_ppk, only the fuzz target calls it directly.
Result<PpkKey> decode_ppk_key(std::string_view algorithm, std::string_view comment,
                              std::span<const std::uint8_t> public_blob, std::span<const std::uint8_t> private_blob);

}  // namespace quillora::ssh
