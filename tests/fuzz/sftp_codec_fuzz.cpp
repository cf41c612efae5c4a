// Fuzzes the SFTP framer and packet decoder: the first byte picks how the input is cut into the
// reads a channel would deliver; every framed packet is decoded, and extended replies are read
// as the limits and statvfs replies too.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sftp/protocol/codec.hpp"

using namespace quillora::sftp;

namespace {

void check_packet(std::span<const std::uint8_t> body) {
    auto packet = decode_server_packet(body);
    if (!packet) return;
    if (auto* name = std::get_if<NameReply>(&*packet)) {
        for (const NameEntry& e : name->entries)
            if (e.is_safe_segment != is_safe_segment(e.name)) std::abort();
    }
    if (auto* ext = std::get_if<ExtendedReply>(&*packet)) {
        (void)decode_limits_reply(ext->data);
        (void)decode_statvfs_reply(ext->data);
    }
    if (auto* handle = std::get_if<HandleReply>(&*packet))
        if (handle->handle.size() > kMaxHandleLength) std::abort();
    (void)accept_version(*packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 64;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    check_packet(input);

    PacketFramer framer(4096);
    std::size_t taken = 0;
    for (std::size_t pos = 0; pos < input.size(); pos += step) {
        auto piece = input.subspan(pos, std::min(step, input.size() - pos));
        if (pos % 2) {
            framer.feed(piece);
        } else {
            auto room = framer.prepare(piece.size());
            std::copy(piece.begin(), piece.end(), room.begin());
            framer.commit(piece.size());
        }
        for (;;) {
            auto next = framer.next();
            if (!next || !*next) break;
            if ((*next)->size() > 4096) std::abort();
            taken += (*next)->size() + 4;
            check_packet(**next);
        }
    }
    if (taken > input.size()) std::abort();
    return 0;
}
