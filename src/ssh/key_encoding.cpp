#include "ssh/key_encoding.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ssh/wire.hpp"

namespace quillora::ssh {

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe();
        value_ = std::move(other.value_);
        other.wipe();
    }
    return *this;
}

void SecretString::wipe() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
}

namespace {

constexpr const char* kEncodeFailed = "could not encode the key";

// Grows only by reserving ahead, and wipes what it held.
class SecretBuffer {
public:
    SecretBuffer() { data_.reserve(16384); }
    SecretBuffer(const SecretBuffer&) = delete;
    ~SecretBuffer() { OPENSSL_cleanse(data_.data(), data_.size()); }

    void u32(std::uint32_t n) {
        std::uint8_t b[4];
        wire::put_u32(b, n);
        append(b, 4);
    }
    void string(const void* data, std::size_t size) {
        u32(static_cast<std::uint32_t>(size));
        append(static_cast<const std::uint8_t*>(data), size);
    }
    void string(std::string_view s) { string(s.data(), s.size()); }
    void string(const SecretBuffer& inner) { string(inner.data_.data(), inner.data_.size()); }
    void raw(const void* data, std::size_t size) { append(static_cast<const std::uint8_t*>(data), size); }
    void raw(const SecretBuffer& inner) { append(inner.data_.data(), inner.data_.size()); }
    bool mpint(const BIGNUM* bn) {
        int size = BN_num_bytes(bn);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1, 0);
        if (BN_bn2bin(bn, bytes.data() + 1) != size) return false;
        // A leading zero keeps a set high bit from reading as negative; zero itself is empty.
        std::size_t skip = (size > 0 && (bytes[1] & 0x80)) ? 0 : 1;
        string(bytes.data() + skip, bytes.size() - skip);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return true;
    }
    void pad_to(std::size_t block) {
        for (std::uint8_t i = 1; data_.size() % block != 0; ++i) append(&i, 1);
    }
    const std::vector<std::uint8_t>& bytes() const { return data_; }

private:
    void append(const std::uint8_t* p, std::size_t n) {
        if (data_.size() + n > data_.capacity()) {
            std::vector<std::uint8_t> bigger;
            bigger.reserve((data_.size() + n) * 2);
            bigger = data_;
            OPENSSL_cleanse(data_.data(), data_.size());
            data_ = std::move(bigger);
        }
        data_.insert(data_.end(), p, p + n);
    }
    std::vector<std::uint8_t> data_;
};

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return Bn(bn);
}

const char* curve_of(EVP_PKEY* key) {
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1)
        return nullptr;
    std::string_view g = group;
    if (g == "prime256v1" || g == "P-256") return "nistp256";
    if (g == "secp384r1" || g == "P-384") return "nistp384";
    if (g == "secp521r1" || g == "P-521") return "nistp521";
    return nullptr;
}

// The public blob and the private fields (after the key type) of the OpenSSH format.
bool write_fields(EVP_PKEY* key, SecretBuffer& pub, SecretBuffer& priv) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: {
            Bn n = bn_param(key, OSSL_PKEY_PARAM_RSA_N), e = bn_param(key, OSSL_PKEY_PARAM_RSA_E),
               d = bn_param(key, OSSL_PKEY_PARAM_RSA_D), p = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
               q = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2), iqmp = bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
            if (!n || !e || !d || !p || !q || !iqmp) return false;
            pub.string("ssh-rsa");
            priv.string("ssh-rsa");
            return pub.mpint(e.get()) && pub.mpint(n.get()) && priv.mpint(n.get()) && priv.mpint(e.get()) &&
                   priv.mpint(d.get()) && priv.mpint(iqmp.get()) && priv.mpint(p.get()) && priv.mpint(q.get());
        }
        case EVP_PKEY_DSA: {
            Bn p = bn_param(key, OSSL_PKEY_PARAM_FFC_P), q = bn_param(key, OSSL_PKEY_PARAM_FFC_Q),
               g = bn_param(key, OSSL_PKEY_PARAM_FFC_G), y = bn_param(key, OSSL_PKEY_PARAM_PUB_KEY),
               x = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
            if (!p || !q || !g || !y || !x) return false;
            pub.string("ssh-dss");
            priv.string("ssh-dss");
            for (SecretBuffer* out : {&pub, &priv})
                if (!out->mpint(p.get()) || !out->mpint(q.get()) || !out->mpint(g.get()) || !out->mpint(y.get()))
                    return false;
            return priv.mpint(x.get());
        }
        case EVP_PKEY_EC: {
            const char* curve = curve_of(key);
            std::uint8_t point[256];
            std::size_t point_size = 0;
            Bn d = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
            if (!curve || !d ||
                EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_size) != 1)
                return false;
            std::string name = std::string("ecdsa-sha2-") + curve;
            for (SecretBuffer* out : {&pub, &priv}) {
                out->string(name);
                out->string(curve);
                out->string(point, point_size);
            }
            return priv.mpint(d.get());
        }
        case EVP_PKEY_ED25519: {
            std::uint8_t both[64];  // the seed followed by the public key, as OpenSSH stores it
            std::size_t seed_size = 32, pub_size = 32;
            if (EVP_PKEY_get_raw_private_key(key, both, &seed_size) != 1 ||
                EVP_PKEY_get_raw_public_key(key, both + 32, &pub_size) != 1 || seed_size != 32 || pub_size != 32) {
                OPENSSL_cleanse(both, sizeof both);
                return false;
            }
            for (SecretBuffer* out : {&pub, &priv}) {
                out->string("ssh-ed25519");
                out->string(both + 32, 32);
            }
            priv.string(both, 64);
            OPENSSL_cleanse(both, sizeof both);
            return true;
        }
        default: return false;
    }
}

}  // namespace

Result<SecretString> encode_openssh_private_key(EVP_PKEY* key, std::string_view comment) {
    SecretBuffer pub, fields;
    if (!write_fields(key, pub, fields)) return fail(kEncodeFailed);
    std::uint32_t check = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) return fail(kEncodeFailed);

    SecretBuffer section;
    section.u32(check);
    section.u32(check);
    section.raw(fields);
    section.string(comment);
    section.pad_to(8);

    SecretBuffer whole;
    whole.raw("openssh-key-v1", 15);  // the magic includes its terminating NUL
    whole.string("none");
    whole.string("none");
    whole.string("");
    whole.u32(1);
    whole.string(pub);
    whole.string(section);

    const auto& bytes = whole.bytes();
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(), static_cast<int>(bytes.size()));
    std::string text;
    text.reserve(encoded.size() + encoded.size() / 70 + 80);
    text += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (int at = 0; at < n; at += 70) {
        text.append(encoded, static_cast<std::size_t>(at), static_cast<std::size_t>(std::min(70, n - at)));
        text += '\n';
    }
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return SecretString(std::move(text));
}

}  // namespace quillora::ssh
