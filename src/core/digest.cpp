/*
 * Wraps an OpenSSL digest context: the constructor picks the algorithm, update feeds it and finish
 * renders the hash as text. When set-up fails ctx_ stays null, and later calls do nothing or
 * return an empty text.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

namespace quillora {

struct HexDigest::Context {
    EVP_MD_CTX* evp;
};

HexDigest::HexDigest(bool md5) {
    EVP_MD_CTX* evp = EVP_MD_CTX_new();
    if (!evp) return;
    if (EVP_DigestInit_ex(evp, md5 ? EVP_md5() : EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(evp);
        return;
    }
    ctx_ = new Context{evp};
}

HexDigest::~HexDigest() {
    if (!ctx_) return;
    EVP_MD_CTX_free(ctx_->evp);
    delete ctx_;
}

void HexDigest::update(std::string_view piece) {
    if (ctx_) EVP_DigestUpdate(ctx_->evp, piece.data(), piece.size());
}

// Ends the context, so neither update nor finish may follow.
std::string HexDigest::finish() {
    if (!ctx_) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_->evp, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3a becomes "3a".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace quillora
