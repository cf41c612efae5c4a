// Fuzzes the .ppk reader two ways on every input: as a whole file (no passphrase, and the seed
// files' passphrase "fuzz"), and as the key blobs behind the MAC, which mutated files never get
// past: first byte the key type, next two the length of the public blob, then the two blobs.
// Files that ask for more Argon2 work than a quick run allows are read without a passphrase
// only, which stops before the key derivation; the reader's own cap is tested by the unit tests.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ssh/ppk.hpp"

namespace {

std::uint64_t header_number(std::string_view text, std::string_view name) {
    std::size_t at = text.find(name);
    if (at == std::string_view::npos) return 0;
    return std::strtoull(std::string(text.substr(at + name.size(), 12)).c_str(), nullptr, 10);
}

constexpr std::string_view kAlgorithms[] = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ssh-rsa",  "ssh-dss",
                                            "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-ed448"};

void check(const quillora::Result<quillora::ssh::PpkKey>& key) {
    if (key && !key->private_key_text.str().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check(quillora::ssh::read_ppk(text, std::nullopt));
    std::uint64_t work = header_number(text, "Argon2-Memory: ") * header_number(text, "Argon2-Passes: ");
    if (work <= 64 * 1024) check(quillora::ssh::read_ppk(text, "fuzz"));

    if (size < 3) return 0;
    std::string_view algorithm = kAlgorithms[data[0] % std::size(kAlgorithms)];
    std::size_t public_size = std::min<std::size_t>(size - 3, std::size_t(data[1]) << 8 | data[2]);
    std::span<const std::uint8_t> blobs(data + 3, size - 3);
    check(quillora::ssh::decode_ppk_key(algorithm, "comment", blobs.first(public_size), blobs.subspan(public_size)));
    return 0;
}
