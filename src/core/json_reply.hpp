// A large JSON reply written as it is made, so that it never waits whole beside the records it is
// made from: the listing of a folder of millions of entries is hundreds of MB of text.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillora {

using TextSink = std::function<void(std::string_view piece)>;

class JsonSource {
public:
    virtual ~JsonSource() = default;
    // Hands the text to `put` piece by piece, in order. Either this or text(), once.
    virtual void write(const TextSink& put) = 0;
    // The text whole, for a caller that takes it at once.
    virtual std::string text() = 0;
};

}  // namespace quillora
