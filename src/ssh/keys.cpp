#include "ssh/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/text.hpp"
#include "ssh/key_encoding.hpp"
#include "ssh/ppk.hpp"
#include "ssh/wire.hpp"

namespace quillora::ssh {

namespace fs = std::filesystem;

namespace {

// No key file comes near this; it keeps a wrongly chosen file from being read whole.
constexpr const char* kWrongPassphrase = "wrong passphrase or damaged key file";
constexpr const char* kDamagedKey = "damaged or unsupported key file";
constexpr const char* kUnsupportedType = "the key type is not supported";
constexpr const char* kTooLarge = "the file is too large to be a key file";

constexpr std::size_t kMaxKeyFileSize = 1024 * 1024;
// ssh-keygen uses 16 rounds unless told otherwise; 2048 already takes several seconds, and a file
// must not be able to hold the connect for hours.
constexpr std::uint32_t kMaxBcryptRounds = 2048;

bool has_pub_extension(const std::string& path) { return ascii_lower(fs::path(path).extension().string()) == ".pub"; }

Result<SecretString> read_key_text(const std::string& path) {
    // Not blocking: a named pipe or a device chosen by mistake must not hold the connect.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0)
        refusal = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        refusal = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (st.st_size > static_cast<off_t>(kMaxKeyFileSize))
        refusal = kTooLarge;
    if (!refusal.empty()) {
        ::close(fd);
        return fail(refusal);
    }
    // Reserved up front so that growing the buffer leaves no unwiped copy of the key behind.
    std::string data;
    data.reserve(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096) + 1);
    char buffer[4096];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxKeyFileSize) break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    SecretString held(std::move(data));
    if (error) return fail(std::strerror(error));
    if (held.str().size() > kMaxKeyFileSize) return fail(kTooLarge);
    return held;
}

// The start of an OpenSSH private key: its cipher ("none" when not protected) and bcrypt rounds.
KeyFileInfo inspect_openssh_key(std::string_view text) {
    KeyFileInfo info{KeyFileKind::OpenSsh, false, std::nullopt};
    std::size_t begin = text.find('\n');
    if (begin == std::string_view::npos) return info;
    std::string body;
    for (char c : text.substr(begin + 1)) {
        if (c == '-' || body.size() == 256) break;
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    body.resize(body.size() / 4 * 4);
    unsigned char decoded[192] = {};
    int n =
        EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    std::string_view rest(reinterpret_cast<char*>(decoded), static_cast<std::size_t>(std::max(n, 0)));
    constexpr std::string_view kAuthMagic("openssh-key-v1\0", 15);
    if (!rest.starts_with(kAuthMagic)) return info;
    rest.remove_prefix(kAuthMagic.size());
    wire::Reader fields(wire::as_bytes(rest));
    std::string_view cipher, kdf, options;
    // A cipher name we cannot see is surely not "none".
    info.encrypted = !fields.text(cipher) || cipher != "none";
    if (fields.text(kdf) && kdf == "bcrypt" && fields.text(options)) {
        wire::Reader kdf_options(wire::as_bytes(options));
        std::string_view salt;
        std::uint32_t rounds = 0;
        if (kdf_options.text(salt) && kdf_options.u32(rounds)) info.bcrypt_rounds = rounds;
    }
    return info;
}

// libssh says nothing useful about a failed import; the callers know what to tell.
std::optional<SshKey> import_base64(const std::string& text, std::optional<std::string_view> passphrase) {
    std::string pass(passphrase.value_or(""));
    ssh_key key = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? pass.c_str() : nullptr, nullptr, nullptr, &key);
    OPENSSL_cleanse(pass.data(), pass.size());
    if (rc != SSH_OK || !key) return std::nullopt;
    return SshKey(key, ssh_key_free);
}

int passphrase_callback(char* buffer, int size, int, void* user) {
    const auto* passphrase = static_cast<const std::optional<std::string_view>*>(user);
    if (!*passphrase || (*passphrase)->size() > static_cast<std::size_t>(size)) return -1;  // never a prompt
    std::copy((*passphrase)->begin(), (*passphrase)->end(), buffer);
    return static_cast<int>((*passphrase)->size());
}

// PKCS#8 goes through OpenSSL and reaches libssh in OpenSSH form (see key_encoding.hpp).
Result<SshKey> import_pkcs8(const std::string& text, std::optional<std::string_view> passphrase, bool encrypted) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &passphrase) : nullptr;
    if (!raw) return fail(encrypted ? kWrongPassphrase : kDamagedKey);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
    auto encoded = encode_openssh_private_key(pkey.get(), "");
    if (!encoded) return fail(kUnsupportedType);
    auto key = import_base64(encoded->str(), std::nullopt);
    if (!key) return fail(kUnsupportedType);
    return *key;
}

}  // namespace

KeyFileInfo inspect_key_file(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    if (is_ppk_text(text)) {
        std::size_t at = text.find("\nEncryption: ");
        bool encrypted = at != std::string_view::npos && !text.substr(at + 13).starts_with("none");
        return {KeyFileKind::Putty, encrypted, std::nullopt};
    }
    auto pem = [&](std::string_view label) { return text.starts_with(fmt::format("-----BEGIN {}-----", label)); };
    bool pem_encrypted = text.substr(0, 400).find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
    if (pem("OPENSSH PRIVATE KEY")) return inspect_openssh_key(text);
    if (pem("RSA PRIVATE KEY")) return {KeyFileKind::PemRsa, pem_encrypted, std::nullopt};
    if (pem("DSA PRIVATE KEY")) return {KeyFileKind::PemDsa, pem_encrypted, std::nullopt};
    if (pem("EC PRIVATE KEY")) return {KeyFileKind::PemEc, pem_encrypted, std::nullopt};
    if (pem("PRIVATE KEY")) return {KeyFileKind::Pkcs8, false, std::nullopt};
    if (pem("ENCRYPTED PRIVATE KEY")) return {KeyFileKind::Pkcs8Encrypted, true, std::nullopt};
    if (pem("PUBLIC KEY") || pem("RSA PUBLIC KEY") || text.starts_with("---- BEGIN SSH2 PUBLIC KEY ----"))
        return {KeyFileKind::PublicKey, false, std::nullopt};
    for (std::string_view prefix : {"ssh-", "ecdsa-", "sk-"}) {
        std::size_t blank = text.find(' ');
        if (text.starts_with(prefix) && blank != std::string_view::npos && text.substr(blank + 1).starts_with("AAAA"))
            return {KeyFileKind::PublicKey, false, std::nullopt};
    }
    return {};
}

Result<std::string> resolve_private_key_path(std::string_view path, const std::optional<fs::path>& home,
                                             const std::function<void(const std::string&)>& connect_log) {
    std::string_view trimmed = trim_unicode_space(path);
    for (char quote : {'"', '\''}) {
        while (!trimmed.empty() && trimmed.front() == quote) trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == quote) trimmed.remove_suffix(1);
    }
    if (trimmed.empty()) return fail("No private key path provided");

    std::string expanded(trimmed);
    if (home) {
        if (trimmed == "~")
            expanded = home->string();
        else if (trimmed.starts_with("~/") || trimmed.starts_with("~\\"))
            expanded = (*home / trimmed.substr(2)).string();
    }
    if (!has_pub_extension(expanded)) return expanded;

    std::string candidate = fs::path(expanded).replace_extension().string();
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
        connect_log(fmt::format("Selected key had .pub extension; using matching private key '{}'", candidate));
        return candidate;
    }
    return fail(
        fmt::format("Selected file '{}' is a public key (.pub), and no matching private key was found at '{}'. "
                    "Please select your private key file (without .pub).",
                    expanded, candidate));
}

Result<SshKey> load_secret_key_file(const std::string& path, std::optional<std::string_view> passphrase) {
    if (passphrase && passphrase->empty()) passphrase.reset();
    auto text = read_key_text(path);
    if (!text) return fail(text.error());
    KeyFileInfo info = inspect_key_file(text->str());
    switch (info.kind) {
        case KeyFileKind::Putty: {
            auto ppk = read_ppk(text->str(), passphrase);
            if (!ppk) return fail(ppk.error());
            auto key = import_base64(ppk->private_key_text.str(), std::nullopt);
            if (!key) return fail(kUnsupportedType);
            return *key;
        }
        case KeyFileKind::PublicKey: return fail("the file holds a public key, not a private key");
        case KeyFileKind::Unknown: return fail("unrecognised key file format");
        default: break;
    }
    if (info.encrypted && !passphrase) return fail(kKeyNeedsPassphrase);
    if (info.bcrypt_rounds > kMaxBcryptRounds)
        return fail(fmt::format("key derivation cost too high (bcrypt rounds {})", *info.bcrypt_rounds));
    if (info.kind == KeyFileKind::Pkcs8 || info.kind == KeyFileKind::Pkcs8Encrypted)
        return import_pkcs8(text->str(), passphrase, info.encrypted);
    auto key = import_base64(text->str(), passphrase);
    if (!key) return fail(info.encrypted ? kWrongPassphrase : kDamagedKey);
    return *key;
}

Result<SshKey> map_key_load_result(Result<SshKey> loaded, const std::string& path) {
    if (loaded) return loaded;
    if (has_pub_extension(path))
        return fail(
            fmt::format("Failed to load private key: '{}' is a public key (.pub). Please select the matching "
                        "private key file (without the .pub extension).",
                        path));
    return fail(fmt::format("Failed to load private key '{}': {}", path, loaded.error()));
}

std::string_view rsa_signature_name(SignatureHash hash) {
    switch (hash) {
        case SignatureHash::Sha512: return "rsa-sha2-512";
        case SignatureHash::Sha256: return "rsa-sha2-256";
        case SignatureHash::None: break;
    }
    return "ssh-rsa";
}

std::optional<SignatureHash> preferred_rsa_signature(std::string_view server_sig_algs) {
    auto names = [&](std::string_view wanted) {
        for (std::size_t pos = 0; pos <= server_sig_algs.size();) {
            std::size_t comma = server_sig_algs.find(',', pos);
            if (comma == std::string_view::npos) comma = server_sig_algs.size();
            if (server_sig_algs.substr(pos, comma - pos) == wanted) return true;
            pos = comma + 1;
        }
        return false;
    };
    for (SignatureHash hash : {SignatureHash::Sha512, SignatureHash::Sha256, SignatureHash::None})
        if (names(rsa_signature_name(hash))) return hash;
    return std::nullopt;
}

std::vector<SignatureChoice> build_attempt_list(enum ssh_keytypes_e key_type,
                                                std::optional<SignatureHash> server_preference) {
    if (key_type != SSH_KEYTYPE_RSA) {
        const char* name = ssh_key_type_to_char(key_type);
        return {{SignatureHash::None, name ? name : "unknown"}};
    }
    auto label = [](SignatureHash hash) { return std::string(rsa_signature_name(hash)); };
    std::vector<SignatureChoice> list;
    if (server_preference) list.push_back({*server_preference, label(*server_preference)});
    for (SignatureHash hash : {SignatureHash::Sha512, SignatureHash::Sha256, SignatureHash::None})
        if (!server_preference || *server_preference != hash) list.push_back({hash, label(hash)});
    return list;
}

}  // namespace quillora::ssh
