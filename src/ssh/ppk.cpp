/*
 * Converts the text of a PuTTY private key, version 2 or 3, into an OpenSSH private key text plus
 * its algorithm, comment and public blob. read_ppk parses the file, derives the secrets, decrypts
 * the private part and checks the MAC, in that order, before decode_ppk_key looks at any key
 * number. That second step builds an OpenSSL key from the two blobs and refuses it unless the
 * private and public halves belong together. decode_ppk_key can also be called directly, and then
 * no MAC has been checked. Parsed names are views into the caller's text, which must outlive the
 * parsing and decoding.
 */
#include "ssh/ppk.hpp"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>
#include <span>

#include "ssh/wire.hpp"

namespace quillora::ssh {

namespace {

// Ends before the version digit, so a file of an unsupported version is still recognised as a
// PuTTY key and gets its own error.
constexpr std::string_view kMagic = "PuTTY-User-Key-File-";
constexpr const char* kUnsupportedVersion = "unsupported PuTTY key file version";
// Both causes give the same symptom, a MAC that differs, so the text names both. For an
// unencrypted file no passphrase is involved and kDamaged is used.
constexpr const char* kWrongPassphrase = "wrong passphrase or damaged key file (MAC check failed)";
constexpr const char* kDamaged = "damaged key file (MAC check failed)";
constexpr const char* kKeyMismatch = "the private key does not match its public key";
constexpr const char* kBadKeyData = "damaged key data";
constexpr const char* kKeyTooLarge = "the key is larger than any SSH server accepts";
// The largest keys OpenSSH makes or accepts; bigger ones would only make the checks below slow.
constexpr int kMaxRsaBits = 16384;
constexpr int kMaxDsaBits = 3072;

// The common prefix for errors of structure, as opposed to a key that is well formed but wrong.
std::string malformed(std::string_view what) { return fmt::format("malformed PuTTY key file: {}", what); }

// Private material on the heap, wiped when dropped.
struct WipedBytes {
    std::vector<std::uint8_t> data;
    WipedBytes() = default;
    explicit WipedBytes(std::size_t size) : data(size) {}
    // Not copyable, so private bytes cannot be duplicated by an accidental pass by value;
    // functions take it by reference.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
};

using Bytes = std::span<const std::uint8_t>;

// Clears the number before freeing it. Public numbers share this type, for which the clearing is
// merely unneeded.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Lines of the file without their "\n" or "\r\n".
class LineReader {
public:
    // Keeps a view only, and the lines it returns point into the same text.
    explicit LineReader(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next() {
        // A final newline adds no extra line: "a\n" gives "a" and then nothing. An empty line in
        // the middle comes back as an empty view, which is not the end.
        if (pos_ >= text_.size()) return std::nullopt;
        std::size_t end = text_.find('\n', pos_);
        // The last line may lack its newline; pos_ then lands one past the size, which the check
        // above treats as the end.
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Takes the next line whatever it is, so headers must be asked for in file order and a failed call
// has used up its line. The colon must follow the name at once.
Result<std::string_view> header(LineReader& lines, std::string_view name) {
    auto line = lines.next();
    if (!line || !line->starts_with(name) || line->substr(name.size(), 1) != ":")
        return fail(malformed(fmt::format("expected the \"{}\" line", name)));
    std::string_view value = line->substr(name.size() + 1);
    // One space only is the separator; further spaces belong to the value and must stay, since the
    // MAC covers the comment exactly.
    if (value.starts_with(' ')) value.remove_prefix(1);
    return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so one range
    // check after the loop suffices. Signs, spaces and longer runs of zeros are refused.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

Result<std::uint32_t> header_number(LineReader& lines, std::string_view name) {
    auto value = header(lines, name);
    if (!value) return fail(value.error());
    auto number = parse_u32(*value);
    if (!number) return fail(malformed(fmt::format("bad \"{}\" value", name)));
    return *number;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict Base64: whole quanta, "=" only as the final padding.
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out) {
    // Appends to out, and empty text is valid and appends nothing. On failure out may hold the
    // groups decoded so far, so callers must drop it.
    if (text.size() % 4 != 0) return false;
    // Room for the largest possible result, so the pushes below do not reallocate.
    out.reserve(out.size() + text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the third or fourth place of the last group. Once one "=" was
            // seen, any other character fails, so "TW=E" is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = base64_value(c)) < 0) {
                return false;
            }
        }
        std::uint32_t triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // "TWE=" gives the values 19, 22, 4 and 0, which pack to 0x4D6100; with one pad only the
        // bytes 4D and 61 are kept.
        out.push_back(static_cast<std::uint8_t>(triple >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(triple));
    }
    return true;
}

// The Base64 block that follows a "...-Lines: N" header.
Result<void> read_block(LineReader& lines, std::string_view name, std::vector<std::uint8_t>& out) {
    // The count from the file sizes no allocation: a huge one just runs until the lines end and
    // then fails. Zero gives an empty block.
    auto count = header_number(lines, name);
    if (!count) return fail(count.error());
    std::string joined;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto line = lines.next();
        if (!line) return fail(malformed("the file ends inside a key block"));
        // Lines are joined before decoding, so a group of four characters may span a line break.
        joined.append(*line);
    }
    bool ok = base64_decode(joined, out);
    // Wiped before the result is looked at, so that the failing path clears the text as well.
    OPENSSL_cleanse(joined.data(), joined.size());
    if (!ok) return fail(malformed("bad Base64 in a key block"));
    return {};
}

// Either case of letter is taken, two digits to a byte. A false return may leave the leading bytes
// in out.
bool hex_decode(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// SSH wire-format fields of the key blobs.
class WireReader : public wire::Reader {
public:
    using wire::Reader::Reader;
    // A non-negative mpint as a secure big number.
    bool mpint(Bn& out) {
        // An SSH mpint is signed and big-endian, so a set top bit in the first byte means
        // negative. 128 is therefore written 00 80, while a lone 80 is refused here. An empty
        // field is zero.
        Bytes bytes;
        if (!string(bytes) || (!bytes.empty() && (bytes[0] & 0x80))) return false;
        out.reset(BN_secure_new());
        return out && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out.get());
    }
};

using wire::append_string;
using wire::as_bytes;

// The string views point into the text given to parse_file, while the blobs are owned. The
// derivation fields keep their defaults unless the file is an encrypted version 3 one.
struct PpkFile {
    int version = 0;
    std::string_view algorithm;
    std::string_view encryption;
    std::string_view comment;
    std::vector<std::uint8_t> public_blob;
    std::vector<std::uint8_t> private_blob;
    std::vector<std::uint8_t> mac;
    argon2_type kdf = Argon2_id;
    std::uint32_t memory_kib = 0, passes = 0, parallelism = 0;
    std::vector<std::uint8_t> salt;
    // parse_file admits just "none" and "aes256-cbc", so true means the latter.
    bool encrypted() const { return encryption != "none"; }
};

// The reader only moves forward, so the steps below follow the order of lines in the format and
// cannot be rearranged. Text after the MAC line is not looked at.
Result<PpkFile> parse_file(std::string_view text) {
    PpkFile file;
    LineReader lines(text);
    auto first = lines.next();
    if (!first || !first->starts_with(kMagic)) return fail("not a PuTTY key file");
    // The colon is part of the match, so "20:" is not taken for version 2. From "3: ssh-ed25519"
    // the version is 3 and the algorithm "ssh-ed25519".
    std::string_view rest = first->substr(kMagic.size());
    if (rest.starts_with("2:"))
        file.version = 2;
    else if (rest.starts_with("3:"))
        file.version = 3;
    else
        return fail(kUnsupportedVersion);
    file.algorithm = rest.substr(2);
    if (file.algorithm.starts_with(' ')) file.algorithm.remove_prefix(1);

    auto encryption = header(lines, "Encryption");
    if (!encryption) return fail(encryption.error());
    file.encryption = *encryption;
    if (file.encryption != "none" && file.encryption != "aes256-cbc")
        return fail(fmt::format("unsupported key file encryption '{}'", file.encryption));
    auto comment = header(lines, "Comment");
    if (!comment) return fail(comment.error());
    file.comment = *comment;
    if (auto ok = read_block(lines, "Public-Lines", file.public_blob); !ok) return fail(ok.error());

    // Only an encrypted version 3 file carries these lines; in the others "Private-Lines" must
    // come straight after the public block.
    if (file.version == 3 && file.encrypted()) {
        auto kdf = header(lines, "Key-Derivation");
        if (!kdf) return fail(kdf.error());
        if (*kdf == "Argon2id")
            file.kdf = Argon2_id;
        else if (*kdf == "Argon2i")
            file.kdf = Argon2_i;
        else if (*kdf == "Argon2d")
            file.kdf = Argon2_d;
        else
            return fail(fmt::format("unsupported key derivation '{}'", *kdf));
        auto memory = header_number(lines, "Argon2-Memory");
        if (!memory) return fail(memory.error());
        auto passes = header_number(lines, "Argon2-Passes");
        if (!passes) return fail(passes.error());
        auto parallelism = header_number(lines, "Argon2-Parallelism");
        if (!parallelism) return fail(parallelism.error());
        file.memory_kib = *memory;
        file.passes = *passes;
        file.parallelism = *parallelism;
        // Zero is refused apart from the cost limit, which it would pass. The work product below
        // is taken in 64 bits: 1048576 KiB times 4096 passes is 2^32, which 32 bits would wrap to
        // 0 and let through.
        if (file.memory_kib == 0 || file.passes == 0 || file.parallelism == 0)
            return fail(malformed("bad Argon2 parameters"));
        // Refused before anything is allocated: the file alone must not make us spend minutes or GiB.
        if (file.memory_kib > kPpkMaxArgon2MemoryKib || file.parallelism > kPpkMaxArgon2Parallelism ||
            std::uint64_t(file.memory_kib) * file.passes > kPpkMaxArgon2WorkKib)
            return fail(fmt::format("key derivation cost too high (Argon2 memory {} KiB, {} passes, parallelism {})",
                                    file.memory_kib, file.passes, file.parallelism));
        auto salt = header(lines, "Argon2-Salt");
        if (!salt) return fail(salt.error());
        if (!hex_decode(*salt, file.salt)) return fail(malformed("bad \"Argon2-Salt\" value"));
    }

    if (auto ok = read_block(lines, "Private-Lines", file.private_blob); !ok) return fail(ok.error());
    auto mac = header(lines, "Private-MAC");
    if (!mac) return fail(mac.error());
    // SHA-1 for version 2 and SHA-256 for version 3, so the line must hold exactly 40 or 64 hex
    // digits.
    std::size_t mac_size = file.version == 2 ? 20 : 32;
    if (mac->size() != mac_size * 2 || !hex_decode(*mac, file.mac)) return fail(malformed("bad \"Private-MAC\" value"));
    // decrypt runs without cipher padding and needs whole 16-byte blocks. Unencrypted blobs may
    // have any length.
    if (file.encrypted() && (file.private_blob.empty() || file.private_blob.size() % 16 != 0))
        return fail(malformed("the private block is not whole cipher blocks"));
    return file;
}

// Hashes the parts as if they were joined, with no separators or lengths between them.
bool sha1_of(std::initializer_list<Bytes> parts, std::uint8_t out[20]) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr)) return false;
    for (Bytes part : parts)
        if (!EVP_DigestUpdate(ctx.get(), part.data(), part.size())) return false;
    return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

// Starts zeroed, and version 2 relies on that for its IV. mac_key_size says how much of mac_key is
// in use: 0, 20 or 32 bytes.
struct Secrets {
    std::array<std::uint8_t, 32> cipher_key{};
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, 32> mac_key{};
    std::size_t mac_key_size = 0;
    ~Secrets() {
        OPENSSL_cleanse(cipher_key.data(), cipher_key.size());
        OPENSSL_cleanse(mac_key.data(), mac_key.size());
    }
};

// Fills out from the passphrase, which the caller passes as empty for an unencrypted file. A wrong
// passphrase is not noticed here; it yields other keys, and the MAC check finds out.
Result<void> derive(const PpkFile& file, std::string_view passphrase, Secrets& out) {
    Bytes pass = as_bytes(passphrase);
    if (file.version == 2) {
        // Version 2: SHA-1 based, zero IV; the MAC key uses the passphrase only when encrypted.
        std::uint8_t digest[20];
        // The counter is hashed before the passphrase. The 32-byte cipher key is the whole 20-byte
        // digest for counter 0 followed by the first 12 bytes of the one for counter 1.
        const std::uint8_t counter0[4] = {0, 0, 0, 0}, counter1[4] = {0, 0, 0, 1};
        if (!sha1_of({counter0, pass}, digest)) return fail("key derivation failed");
        std::copy(digest, digest + 20, out.cipher_key.begin());
        if (!sha1_of({counter1, pass}, digest)) return fail("key derivation failed");
        std::copy(digest, digest + 12, out.cipher_key.begin() + 20);
        Bytes mac_pass = file.encrypted() ? pass : Bytes{};
        if (!sha1_of({as_bytes("putty-private-key-file-mac-key"), mac_pass}, digest))
            return fail("key derivation failed");
        std::copy(digest, digest + 20, out.mac_key.begin());
        out.mac_key_size = 20;
        OPENSSL_cleanse(digest, sizeof digest);
        return {};
    }
    if (!file.encrypted()) {
        out.mac_key_size = 0;  // version 3 without encryption: HMAC with an empty key
        return {};
    }
    // One Argon2 run yields all three secrets: bytes 0 to 31 are the cipher key, 32 to 47 the IV
    // and 48 to 79 the MAC key, 80 in total.
    WipedBytes hash(80);
    // The null and 0 near the end ask for the raw hash only, without Argon2's encoded text form.
    int rc = argon2_hash(file.passes, file.memory_kib, file.parallelism, pass.data(), pass.size(), file.salt.data(),
                         file.salt.size(), hash.data.data(), hash.data.size(), nullptr, 0, file.kdf, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return fail(fmt::format("key derivation failed: {}", argon2_error_message(rc)));
    std::copy_n(hash.data.begin(), 32, out.cipher_key.begin());
    std::copy_n(hash.data.begin() + 32, 16, out.iv.begin());
    std::copy_n(hash.data.begin() + 48, 32, out.mac_key.begin());
    out.mac_key_size = 32;
    return {};
}

// Padding is switched off because the format does not use the PKCS#7 padding OpenSSL would look
// for. So the output is as long as the input, filler included, and a wrong passphrase normally
// gives noise rather than an error.
Result<void> decrypt(const Secrets& secrets, Bytes input, WipedBytes& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    out.data.resize(input.size());
    int n = 0, tail = 0;
    if (!ctx ||
        !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, secrets.cipher_key.data(), secrets.iv.data()) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
        !EVP_DecryptUpdate(ctx.get(), out.data.data(), &n, input.data(), static_cast<int>(input.size())) ||
        !EVP_DecryptFinal_ex(ctx.get(), out.data.data() + n, &tail))
        return fail("decryption failed");
    return {};
}

// The MAC runs over five fields, each with its length in front, in this fixed order. It covers the
// comment and the encryption name too, so editing either in the file breaks it. The private part
// goes in decrypted, with its filler, which is why decryption has to come first.
bool mac_matches(const PpkFile& file, const Secrets& secrets, Bytes private_plain) {
    WipedBytes data;
    append_string(data.data, as_bytes(file.algorithm));
    append_string(data.data, as_bytes(file.encryption));
    append_string(data.data, as_bytes(file.comment));
    append_string(data.data, file.public_blob);
    append_string(data.data, private_plain);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    // An empty key is passed as a real address with length 0, so the pointer is non-null and
    // nothing is read through it.
    static const std::uint8_t no_key = 0;
    const std::uint8_t* key = secrets.mac_key_size ? secrets.mac_key.data() : &no_key;
    if (!HMAC(file.version == 2 ? EVP_sha1() : EVP_sha256(), key, static_cast<int>(secrets.mac_key_size),
              data.data.data(), data.data.size(), mac, &mac_size))
        return false;
    // The sizes are compared first to keep the comparison within both buffers. CRYPTO_memcmp takes
    // the same time wherever the bytes differ.
    return mac_size == file.mac.size() && CRYPTO_memcmp(mac, file.mac.data(), mac_size) == 0;
}

// Returns a null key on any failure. The builder stays the caller's, and the numbers pushed into
// it must still be alive here, as OpenSSL reads them only when the parameters are made.
Pkey from_params(const char* type, OSSL_PARAM_BLD* builder) {
    Pkey pkey(nullptr, EVP_PKEY_free);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* made = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_KEYPAIR, params) == 1)
        pkey.reset(made);
    // Both free functions accept null, so one clean-up serves every outcome above.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return pkey;
}

// Asks OpenSSL whether the private half fits the public half. The public numbers come from a
// separate blob, so a successful import alone does not show that.
bool pairwise_ok(EVP_PKEY* pkey) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    bool ok = ctx && EVP_PKEY_pairwise_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

struct BuilderFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using Builder = std::unique_ptr<OSSL_PARAM_BLD, BuilderFree>;

// The public blob gives e before n, and the private one d, p, q and the inverse of q modulo p. The
// file's inverse must be readable, but its value is not used.
Result<Pkey> rsa_key(WireReader& pub, WireReader& priv) {
    Bn e, n, d, p, q, iqmp_file;
    if (!pub.mpint(e) || !pub.mpint(n)) return fail(kBadKeyData);
    if (!priv.mpint(d) || !priv.mpint(p) || !priv.mpint(q) || !priv.mpint(iqmp_file)) return fail(kBadKeyData);
    // Checked before the inverse and the pairwise check, whose cost grows steeply with the size.
    // 16384 bits still pass.
    if (BN_num_bits(n.get()) > kMaxRsaBits) return fail(kKeyTooLarge);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn_ctx(BN_CTX_secure_new(), BN_CTX_free);
    // dmp1 is d mod (p-1), dmq1 is d mod (q-1) and iqmp is the inverse of q mod p. With p = 11, q
    // = 3 and d = 7 they are 7, 1 and 4. The zero tests keep a factor of 0 or 1 from giving a
    // useless modulus, and the inverse fails when p and q share a factor.
    Bn p1(BN_secure_new()), q1(BN_secure_new()), dmp1(BN_secure_new()), dmq1(BN_secure_new()), iqmp(BN_secure_new());
    // The CRT values are computed here rather than trusted; a key whose factors do not fit fails below.
    if (!bn_ctx || !p1 || !q1 || !dmp1 || !dmq1 || !iqmp || BN_is_zero(p.get()) || BN_is_zero(q.get()) ||
        !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        BN_is_zero(p1.get()) || BN_is_zero(q1.get()) || !BN_mod(dmp1.get(), d.get(), p1.get(), bn_ctx.get()) ||
        !BN_mod(dmq1.get(), d.get(), q1.get(), bn_ctx.get()) ||
        !BN_mod_inverse(iqmp.get(), q.get(), p.get(), bn_ctx.get()))
        return fail(kKeyMismatch);
    Builder b(OSSL_PARAM_BLD_new());
    if (!b || !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
        return fail(kBadKeyData);
    Pkey pkey = from_params("RSA", b.get());
    if (!pkey || !pairwise_ok(pkey.get())) return fail(kKeyMismatch);
    return pkey;
}

// The domain numbers p, q and g and the public y all come from the public blob; the private blob
// adds only x. The size limit applies to p.
Result<Pkey> dsa_key(WireReader& pub, WireReader& priv) {
    Bn p, q, g, y, x;
    if (!pub.mpint(p) || !pub.mpint(q) || !pub.mpint(g) || !pub.mpint(y) || !priv.mpint(x)) return fail(kBadKeyData);
    if (BN_num_bits(p.get()) > kMaxDsaBits) return fail(kKeyTooLarge);
    Builder b(OSSL_PARAM_BLD_new());
    if (!b || !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get()))
        return fail(kBadKeyData);
    Pkey pkey = from_params("DSA", b.get());
    if (!pkey || !pairwise_ok(pkey.get())) return fail(kKeyMismatch);
    return pkey;
}

// The public point is handed to OpenSSL as the encoded bytes it arrived in, so an invalid encoding
// shows up as a failed import.
Result<Pkey> ecdsa_key(std::string_view algorithm, WireReader& pub, WireReader& priv) {
    std::string_view curve;
    Bytes point;
    Bn d;
    if (!pub.text(curve) || !pub.string(point) || !priv.mpint(d)) return fail(kBadKeyData);
    // Maps the SSH curve name to the OpenSSL group name; a curve outside these three leaves null
    // and is refused below.
    const char* group = curve == "nistp256"   ? "P-256"
                        : curve == "nistp384" ? "P-384"
                        : curve == "nistp521" ? "P-521"
                                              : nullptr;
    // The curve is named twice, in the key type and in its own field. "ecdsa-sha2-nistp256" with
    // "nistp384" inside is refused.
    if (!group || algorithm != fmt::format("ecdsa-sha2-{}", curve)) return fail(kBadKeyData);
    Builder b(OSSL_PARAM_BLD_new());
    if (!b || !OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        !OSSL_PARAM_BLD_push_BN(b.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
        return fail(kBadKeyData);
    Pkey pkey = from_params("EC", b.get());
    if (!pkey || !pairwise_ok(pkey.get())) return fail(kKeyMismatch);
    return pkey;
}

// The private field is the 32-byte seed. OpenSSL derives the public key from it, and comparing
// that with the blob takes the place of the pairwise check used for the other types.
Result<Pkey> ed25519_key(WireReader& pub, WireReader& priv) {
    Bytes public_key, seed;
    if (!pub.string(public_key) || !priv.string(seed) || public_key.size() != 32 || seed.size() != 32)
        return fail(kBadKeyData);
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::uint8_t derived[32];
    std::size_t derived_size = sizeof derived;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), derived, &derived_size) != 1 || derived_size != 32 ||
        CRYPTO_memcmp(derived, public_key.data(), 32) != 0)
        return fail(kKeyMismatch);
    return pkey;
}

}  // namespace

// Looks at the start only; a true answer does not mean that read_ppk will accept the text.
bool is_ppk_text(std::string_view text) { return text.starts_with(kMagic); }

Result<PpkKey> read_ppk(std::string_view text, std::optional<std::string_view> passphrase) {
    auto file = parse_file(text);
    if (!file) return fail(file.error());
    // An empty passphrase counts as none, so an encrypted file then reports that it needs one.
    // That comes before any costly derivation. For an unencrypted file a passphrase is ignored.
    if (passphrase && passphrase->empty()) passphrase.reset();
    if (file->encrypted() && !passphrase) return fail(kKeyNeedsPassphrase);

    Secrets secrets;
    if (auto ok = derive(*file, file->encrypted() ? *passphrase : std::string_view{}, secrets); !ok)
        return fail(ok.error());
    WipedBytes plain;
    if (file->encrypted()) {
        if (auto ok = decrypt(secrets, file->private_blob, plain); !ok) return fail(ok.error());
    } else {
        plain.data = file->private_blob;
    }
    // From here on the private bytes are used from plain, which wipes itself on every return path.
    OPENSSL_cleanse(file->private_blob.data(), file->private_blob.size());
    // Nothing of the private part is interpreted before the MAC has vouched for the whole file.
    if (!mac_matches(*file, secrets, plain.data)) return fail(file->encrypted() ? kWrongPassphrase : kDamaged);

    return decode_ppk_key(file->algorithm, file->comment, file->public_blob, plain.data);
}

Result<PpkKey> decode_ppk_key(std::string_view algorithm, std::string_view comment,
                              std::span<const std::uint8_t> public_blob, std::span<const std::uint8_t> private_blob) {
    // Both blobs are only viewed, so they must stay alive through the whole call. The private one
    // must already be decrypted.
    WireReader pub(public_blob);
    WireReader priv(private_blob);
    std::string_view blob_algorithm;
    if (!pub.text(blob_algorithm)) return fail(kBadKeyData);
    // The type stands in the header line and again inside the public blob. The reader is now past
    // it, at the first key field, where the functions below expect it.
    if (blob_algorithm != algorithm) return fail(malformed("the key type does not match its public key"));
    // Starts out as the error, so a type that matches no branch falls through to it.
    Result<Pkey> pkey = fail(fmt::format("unsupported key type '{}'", algorithm));
    if (algorithm == "ssh-rsa")
        pkey = rsa_key(pub, priv);
    else if (algorithm == "ssh-dss")
        pkey = dsa_key(pub, priv);
    else if (algorithm.starts_with("ecdsa-sha2-"))
        pkey = ecdsa_key(algorithm, pub, priv);
    else if (algorithm == "ssh-ed25519")
        pkey = ed25519_key(pub, priv);
    if (!pkey) return fail(pkey.error());
    // Bytes left over in the public blob are refused. The private blob gets no such test, since
    // after decryption it may end in filler up to a whole 16-byte block.
    if (!pub.at_end()) return fail(kBadKeyData);

    auto encoded = encode_openssh_private_key(pkey->get(), comment);
    if (!encoded) return fail(encoded.error());
    // The result owns copies of everything, so it may outlive the key file's text and both blobs.
    return PpkKey{.algorithm = std::string(algorithm),
                  .comment = std::string(comment),
                  .public_blob = std::vector<std::uint8_t>(public_blob.begin(), public_blob.end()),
                  .private_key_text = std::move(*encoded)};
}

}  // namespace quillora::ssh
