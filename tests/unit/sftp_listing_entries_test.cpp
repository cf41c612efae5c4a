// Which names of a server's READDIR answers a folder read keeps.
#include <gtest/gtest.h>

#include "sftp/ops/listing.hpp"

namespace quillora {
namespace {

// A NAME reply as the server sends it, decoded by the protocol layer.
DirEntries name_reply(const std::vector<std::string>& names) {
    std::vector<std::uint8_t> body{104};
    auto u32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<std::uint8_t>(v >> s));
    };
    auto str = [&](std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        body.insert(body.end(), text.begin(), text.end());
    };
    u32(7);
    u32(static_cast<std::uint32_t>(names.size()));
    for (const auto& name : names) {
        str(name);
        str("-rw-r--r-- 1 u g 0 Jan 1 00:00 " + name);
        u32(0);  // no attributes
    }
    auto packet = sftp::decode_server_packet(body);
    EXPECT_TRUE(packet) << packet.error();
    return std::get<sftp::NameReply>(*packet).entries;
}

TEST(ListableEntries, KeepsOnlySinglePathSegmentsInServerOrder) {
    auto batch = name_reply({".", "b", "..", "../../etc/passwd", "a/b", ".hidden", "/abs", "", std::string("nul\0x", 5),
                             "c", "back\\slash"});
    keep_listable(batch);
    std::vector<std::string> names;
    for (const auto& entry : batch) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", ".hidden", "c", "back\\slash"}));
}

}  // namespace
}  // namespace quillora
