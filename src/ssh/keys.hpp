// Private key files for key authentication: picking the file the user meant, reading every kind
// we accept (OpenSSH, PEM PKCS#1 / SEC1 / PKCS#8 through libssh, PuTTY .ppk through our reader),
// and the order in which signature algorithms are offered.
#pragma once
#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillora::ssh {

// A loaded key in shared ownership: each authentication attempt holds its own reference.
using SshKey = std::shared_ptr<ssh_key_struct>;

enum class KeyFileKind { OpenSsh, PemRsa, PemDsa, PemEc, Pkcs8, Pkcs8Encrypted, Putty, PublicKey, Unknown };

struct KeyFileInfo {
    KeyFileKind kind = KeyFileKind::Unknown;
    bool encrypted = false;
    std::optional<std::uint32_t> bcrypt_rounds;  // OpenSSH keys protected by a passphrase
};

// What a key file holds, judged from its text alone.
KeyFileInfo inspect_key_file(std::string_view text);

// The file to load for the path the user gave: quotes and blanks trimmed, "~" expanded, and a
// ".pub" choice replaced by its private partner (reported through connect_log).
Result<std::string> resolve_private_key_path(std::string_view path, const std::optional<std::filesystem::path>& home,
                                             const std::function<void(const std::string&)>& connect_log);

// Reads and decodes a private key file; an empty passphrase counts as none. Errors are the
// reader's own short texts (see map_key_load_result for the user-facing one).
Result<SshKey> load_secret_key_file(const std::string& path, std::optional<std::string_view> passphrase);

// The user-facing error of a failed load, by path.
Result<SshKey> map_key_load_result(Result<SshKey> loaded, const std::string& path);

enum class SignatureHash { Sha512, Sha256, None };

// The RSA signature algorithm of a hash: "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa".
std::string_view rsa_signature_name(SignatureHash hash);

struct SignatureChoice {
    SignatureHash hash;
    std::string label;  // "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", or the key's own algorithm
    bool operator==(const SignatureChoice&) const = default;
};

// The server's preferred RSA signature from its "server-sig-algs" list, if it names one of ours.
std::optional<SignatureHash> preferred_rsa_signature(std::string_view server_sig_algs);

// The algorithms to offer, in order: for RSA the server's preference first, then SHA-512, SHA-256
// and plain ssh-rsa without repeats; for any other key only its own algorithm.
std::vector<SignatureChoice> build_attempt_list(enum ssh_keytypes_e key_type,
                                                std::optional<SignatureHash> server_preference);

}  // namespace quillora::ssh
