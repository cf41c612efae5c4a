// The SSH wire encoding (big-endian u32 and u64, length-prefixed strings) that the SFTP packets,
// the agent's messages and the key blobs share. The reader checks what is left before every field,
// so nothing reads past its bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillora::wire {

// The caller must have four readable bytes at `at`. Each byte is widened to 32 bits before its
// shift, so a top byte of 0x80 or more never lands in the sign bit of an int. The bytes 00 00 01
// 02 give 258.
inline std::uint32_t get_u32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

inline void put_u32(std::uint8_t* at, std::uint32_t value) {
    at[0] = std::uint8_t(value >> 24);
    at[1] = std::uint8_t(value >> 16);
    at[2] = std::uint8_t(value >> 8);
    at[3] = std::uint8_t(value);
}

// Borrows the text without copying it, so the span is valid only as long as the characters are.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends to any byte container with insert(end, first, last).
template <class Out>
void append_u32(Out& out, std::uint32_t value) {
    std::uint8_t field[4];
    put_u32(field, value);
    out.insert(out.end(), field, field + 4);
}

template <class Out>
void append_u64(Out& out, std::uint64_t value) {
    // The high half goes first, so the two fields together read as one big-endian number: 2^32 + 5
    // becomes 00 00 00 01 00 00 00 05.
    append_u32(out, static_cast<std::uint32_t>(value >> 32));
    append_u32(out, static_cast<std::uint32_t>(value));
}

// The length counts bytes and has no terminator: "abc" becomes 00 00 00 03 61 62 63, and an empty
// value is four zero bytes.
template <class Out>
void append_string(Out& out, std::span<const std::uint8_t> value) {
    append_u32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Borrows its bytes, as do the spans and views it hands out, so the data must outlive them all.
// pos_ never passes data_.size(), which keeps the subtraction in remaining() from wrapping.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }

    bool u8(std::uint8_t& value) {
        if (remaining() < 1) return false;
        value = data_[pos_++];
        return true;
    }
    bool u32(std::uint32_t& value) {
        if (remaining() < 4) return false;
        value = get_u32(data_.data() + pos_);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& value) {
        if (remaining() < 8) return false;
        value = std::uint64_t(get_u32(data_.data() + pos_)) << 32 | get_u32(data_.data() + pos_ + 4);
        pos_ += 8;
        return true;
    }
    // A string's bytes, in place.
    bool string(std::span<const std::uint8_t>& value) {
        std::uint32_t length = 0;
        // A length of 5 with 3 bytes left fails here, and pos_ stays behind the length field: a
        // failed read is not rewound. Comparing with remaining() avoids a sum that could overflow.
        if (!u32(length) || remaining() < length) return false;
        value = data_.subspan(pos_, length);
        pos_ += length;
        return true;
    }
    bool text(std::string_view& value) {
        std::span<const std::uint8_t> bytes;
        if (!string(bytes)) return false;
        value = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
        return true;
    }
    bool text(std::string& value) {
        // The type of `view` selects the overload above. The copy made below stays valid after the
        // data is gone, and `value` is untouched on failure.
        std::string_view view;
        if (!text(view)) return false;
        value.assign(view);
        return true;
    }
    // Everything not read yet.
    std::span<const std::uint8_t> rest() {
        auto left = data_.subspan(pos_);
        pos_ = data_.size();
        return left;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace quillora::wire
