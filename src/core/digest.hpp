// MD5 or SHA-256 of bytes fed piece by piece, answered in lower-case hexadecimal.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace quillora {

class HexDigest {
public:
    explicit HexDigest(bool md5);
    ~HexDigest();
    HexDigest(const HexDigest&) = delete;
    HexDigest& operator=(const HexDigest&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    void update(std::string_view piece);
    std::string finish();

private:
    struct Context;
    Context* ctx_ = nullptr;
};

}  // namespace quillora
