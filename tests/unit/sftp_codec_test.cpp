/*
 * Checks the SFTP version 3 client codec, the packet framer and the table of outstanding requests,
 * first against bytes built by hand and then against OpenSSH's sftp-server run as a child process
 * on two pipes. A request goes from its encode function through a pipe to the server. The reply
 * stream goes to the framer, which cuts it at the length fields, then to the decoder, and for
 * batches the table hands each reply to its request by id. The version exchange has to come before
 * other requests, so the server fixture does it in SetUp.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>

#include "sftp/protocol/codec.hpp"
#include "sftp/protocol/requests.hpp"

namespace quillora::sftp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds wire bytes by hand, independently of the encoder.
struct Wire {
    // Holds the body without a length in front. packet() copies it and leaves it unchanged, so one
    // Wire can serve the decoder, which takes bare bodies, and the framer, which needs the length.
    Bytes b;
    Wire& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Wire& u32(std::uint32_t v) {
        // Big-endian, highest byte first: the shifts are 24, 16, 8 and 0, so 0x0A0B becomes 00 00
        // 0A 0B. The counter must be signed, because the loop ends when it reaches -8.
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
        return *this;
    }
    // The high half goes first to keep the whole number big-endian: 1 << 40 is written as the
    // words 0x100 and 0.
    Wire& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
    // The length counts bytes and no terminating zero is written, so "h" becomes 00 00 00 01 68.
    Wire& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The body with its length field in front.
    Bytes packet() const {
        // The length does not count its own four bytes: the init body of five bytes gives 00 00 00
        // 05 and a packet of nine.
        Wire w;
        w.u32(static_cast<std::uint32_t>(b.size()));
        w.b.insert(w.b.end(), b.begin(), b.end());
        return w.b;
    }
};

// Only a view, nothing is copied, so the text must outlive the span. The callers pass string
// literals, which do.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The comparison covers whole packets with their length field, so a wrong length fails as surely
// as a wrong field. The close case passes a literal with a zero byte in it: converted from a C
// string, it ends at that byte, and only "h" is expected on the wire.
TEST(SftpEncode, RequestsByteForByte) {
    // Fills every field that the flags word can announce: size is bit 1, owner 2, permissions 4,
    // times 8 and extended 0x80000000, together 0x8000000F. The values then follow in that same
    // order. All eight bytes of the size differ, so a swapped byte or half shows up.
    Attributes all;
    all.size = 0x0102030405060708ull;
    all.owner = Attributes::Owner{1000, 1001};
    all.permissions = 0100644;
    all.times = Attributes::Times{11, 12};
    all.extended = {{"k", "v"}};
    Attributes perms_only;
    // With one field set the flags word is 4 and a single value follows it; unset fields take no
    // room on the wire.
    perms_only.permissions = 0755;
    struct Case {
        const char* name;
        Packet got;
        Bytes expected;
    } cases[] = {
        {"init", encode_init(), Wire().u8(1).u32(3).packet()},
        {"open", encode_open(7, "/p", open_flags::kWrite | open_flags::kCreate, all),
         Wire()
             .u8(3)
             .u32(7)
             .str("/p")
             .u32(0x0A)
             .u32(0x8000000F)
             .u64(0x0102030405060708ull)
             .u32(1000)
             .u32(1001)
             .u32(0100644)
             .u32(11)
             .u32(12)
             .u32(1)
             .str("k")
             .str("v")
             .packet()},
        {"open without attrs", encode_open(1, "f", open_flags::kRead),
         Wire().u8(3).u32(1).str("f").u32(1).u32(0).packet()},
        {"close", encode_close(2, "h\0x"), Wire().u8(4).u32(2).str("h").packet()},
        {"read", encode_read(3, "hh", 1ull << 40, 32768),
         Wire().u8(5).u32(3).str("hh").u64(1ull << 40).u32(32768).packet()},
        {"write", encode_write(4, "h", 9, as_bytes("data")), Wire().u8(6).u32(4).str("h").u64(9).str("data").packet()},
        {"write numbered later",
         [] {
             // The packet is encoded with 0 for an id, and the real one is then written over it in
             // place. That lets a packet be built before its id is known. The four bytes of the
             // new id differ, so their order is checked too.
             auto packet = encode_write(0, "h", 9, as_bytes("data"));
             renumber_request(packet, 0x01020304);
             return packet;
         }(),
         Wire().u8(6).u32(0x01020304).str("h").u64(9).str("data").packet()},
        // Filled in place: whole, and cut short when the source gave fewer bytes than the room.
        {"write filled in place",
         [] {
             // encode_write_room() takes no id, so renumber_request() has to run before the packet
             // is sent. The handle is two bytes here and one in the cases above, which moves the
             // data: write_room() must find its place from the handle's length.
             auto packet = encode_write_room("hh", 9, 4);
             std::ranges::copy(as_bytes("data"), write_room(packet).begin());
             renumber_request(packet, 4);
             return packet;
         }(),
         Wire().u8(6).u32(4).str("hh").u64(9).str("data").packet()},
        {"write filled in place, short",
         [] {
             // Room for 32768 bytes, of which three are used. trim_write() has to correct two
             // lengths besides dropping the unused tail: the data string's becomes 3, and the
             // packet's becomes 1 + 4 + 6 + 8 + 7 = 26.
             auto packet = encode_write_room("hh", 9, 32768);
             std::ranges::copy(as_bytes("dat"), write_room(packet).begin());
             trim_write(packet, 3);
             renumber_request(packet, 4);
             return packet;
         }(),
         Wire().u8(6).u32(4).str("hh").u64(9).str("dat").packet()},
        {"lstat", encode_lstat(5, "/l"), Wire().u8(7).u32(5).str("/l").packet()},
        {"fstat", encode_fstat(6, "h"), Wire().u8(8).u32(6).str("h").packet()},
        {"setstat", encode_setstat(7, "/s", perms_only), Wire().u8(9).u32(7).str("/s").u32(4).u32(0755).packet()},
        {"fsetstat", encode_fsetstat(8, "h", perms_only), Wire().u8(10).u32(8).str("h").u32(4).u32(0755).packet()},
        {"opendir", encode_opendir(9, "/d"), Wire().u8(11).u32(9).str("/d").packet()},
        {"readdir", encode_readdir(10, "h"), Wire().u8(12).u32(10).str("h").packet()},
        {"remove", encode_remove(11, "/r"), Wire().u8(13).u32(11).str("/r").packet()},
        {"mkdir", encode_mkdir(12, "/m", perms_only), Wire().u8(14).u32(12).str("/m").u32(4).u32(0755).packet()},
        {"rmdir", encode_rmdir(13, "/m"), Wire().u8(15).u32(13).str("/m").packet()},
        {"realpath", encode_realpath(14, "."), Wire().u8(16).u32(14).str(".").packet()},
        {"stat", encode_stat(15, "/s"), Wire().u8(17).u32(15).str("/s").packet()},
        {"rename", encode_rename(16, "/a", "/b"), Wire().u8(18).u32(16).str("/a").str("/b").packet()},
        {"readlink", encode_readlink(17, "/l"), Wire().u8(19).u32(17).str("/l").packet()},
        {"symlink: target first", encode_symlink(18, "/link", "/target", true),
         Wire().u8(20).u32(18).str("/target").str("/link").packet()},
        {"symlink: link first", encode_symlink(18, "/link", "/target", false),
         Wire().u8(20).u32(18).str("/link").str("/target").packet()},
        {"extended", encode_extended(19, "x@y", as_bytes("raw")),
         Wire().u8(200).u32(19).str("x@y").u8('r').u8('a').u8('w').packet()},
        {"limits", encode_limits(20), Wire().u8(200).u32(20).str("limits@openssh.com").packet()},
        {"posix-rename", encode_posix_rename(21, "/a", "/b"),
         Wire().u8(200).u32(21).str("posix-rename@openssh.com").str("/a").str("/b").packet()},
        {"statvfs", encode_statvfs(22, "/"), Wire().u8(200).u32(22).str("statvfs@openssh.com").str("/").packet()},
        {"hardlink", encode_hardlink(23, "/a", "/b"),
         Wire().u8(200).u32(23).str("hardlink@openssh.com").str("/a").str("/b").packet()},
        {"fsync", encode_fsync(24, "h"), Wire().u8(200).u32(24).str("fsync@openssh.com").str("h").packet()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

Bytes body_of(const Wire& w) { return w.b; }

TEST(SftpDecode, ServerPackets) {
    // Decodes a body that is expected to be good. After a failure it returns a default packet, so
    // a std::get for another alternative throws and ends the test there.
    auto decode = [](const Wire& w) {
        auto p = decode_server_packet(w.b);
        // The message is evaluated only when the check fails, so error() is not called on a good
        // result.
        EXPECT_TRUE(p.has_value()) << p.error();
        return p.value_or(ServerPacket{});
    };
    auto version = std::get<VersionReply>(
        decode(Wire().u8(2).u32(3).str("limits@openssh.com").str("1").str("statvfs@openssh.com").str("2")));
    EXPECT_EQ(version.version, 3u);
    EXPECT_TRUE(version.supports("limits@openssh.com"));
    EXPECT_TRUE(version.supports("statvfs@openssh.com", "2"));
    // Without a second argument supports() asks for revision "1". The server offered statvfs as
    // "2", so the plain question is answered with no.
    EXPECT_FALSE(version.supports("statvfs@openssh.com"));
    EXPECT_FALSE(version.supports("fsync@openssh.com"));

    auto status = std::get<StatusReply>(decode(Wire().u8(101).u32(9).u32(2).str("No such file").str("en")));
    EXPECT_EQ(status.id, 9u);
    EXPECT_EQ(status.code, 2u);
    EXPECT_EQ(status.message, "No such file");
    EXPECT_EQ(status.language, "en");
    // A status may end right after its code; message and language then stay empty. One that breaks
    // off inside the message is refused, as the next test shows.
    auto bare = std::get<StatusReply>(decode(Wire().u8(101).u32(9).u32(1)));
    EXPECT_EQ(bare.code, 1u);
    EXPECT_EQ(bare.message, "");

    // 256 bytes is the longest handle accepted. The case with 257 in the next test is refused.
    EXPECT_EQ(std::get<HandleReply>(decode(Wire().u8(102).u32(3).str(std::string(256, 'h')))).handle,
              std::string(256, 'h'));
    EXPECT_EQ(std::get<DataReply>(decode(Wire().u8(103).u32(4).str("abc"))).data, (Bytes{'a', 'b', 'c'}));

    // The permissions 040755 carry the file type in their upper bits, and is_dir() and
    // is_regular() read it from there. Two extended pairs follow, the second with an empty value,
    // which must be kept as a pair.
    auto attrs = std::get<AttrsReply>(decode(Wire()
                                                 .u8(105)
                                                 .u32(5)
                                                 .u32(0x8000000F)
                                                 .u64(42)
                                                 .u32(1)
                                                 .u32(2)
                                                 .u32(040755)
                                                 .u32(7)
                                                 .u32(8)
                                                 .u32(2)
                                                 .str("a")
                                                 .str("b")
                                                 .str("c")
                                                 .str("")));
    EXPECT_EQ(attrs.attrs.size, 42u);
    EXPECT_EQ(attrs.attrs.owner, (Attributes::Owner{1, 2}));
    EXPECT_EQ(attrs.attrs.permissions, 040755u);
    EXPECT_TRUE(attrs.attrs.is_dir());
    EXPECT_FALSE(attrs.attrs.is_regular());
    EXPECT_EQ(attrs.attrs.times, (Attributes::Times{7, 8}));
    EXPECT_EQ(attrs.attrs.extended, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"c", ""}}));
    // With a flags word of 0 nothing follows, and all fields must stay unset instead of becoming
    // zero values.
    auto none = std::get<AttrsReply>(decode(Wire().u8(105).u32(5).u32(0)));
    EXPECT_EQ(none.attrs, Attributes{});
    // Bits version 3 does not define are passed over.
    EXPECT_EQ(std::get<AttrsReply>(decode(Wire().u8(105).u32(5).u32(0x00000010 | 1).u64(5))).attrs.size, 5u);

    // Each entry is a name, a long name and its own attributes, whose length depends on their
    // flags. An error in reading one entry's attributes would therefore shift all entries after
    // it. Here the first has a size and the others have nothing.
    auto name = std::get<NameReply>(decode(Wire()
                                               .u8(104)
                                               .u32(6)
                                               .u32(3)
                                               .str("ok")
                                               .str("-rw ok")
                                               .u32(1)
                                               .u64(10)
                                               .str("..")
                                               .str("")
                                               .u32(0)
                                               .str(std::string("x\xff", 2))
                                               .str("")
                                               .u32(0)));
    ASSERT_EQ(name.entries.size(), 3u);
    EXPECT_EQ(name.entries[0].name, "ok");
    EXPECT_EQ(name.entries[0].long_name, "-rw ok");
    EXPECT_EQ(name.entries[0].attrs.size, 10u);
    EXPECT_TRUE(name.entries[0].is_safe_segment);
    // A name such as .. does not make the packet invalid: it is delivered with the flag cleared,
    // and leaving it out is up to the caller.
    EXPECT_FALSE(name.entries[1].is_safe_segment);
    EXPECT_EQ(name.entries[2].name, std::string("x\xff", 2));  // raw bytes, not repaired here
    EXPECT_TRUE(name.entries[2].is_safe_segment);

    // The data after the id is handed on undecoded, because its layout depends on the request. For
    // limits it is four 64-bit numbers: packet, read and write length, then open handles. Three
    // numbers, 24 bytes instead of 32, are refused below.
    auto ext = std::get<ExtendedReply>(decode(Wire().u8(201).u32(7).u64(262144).u64(261120).u64(261120).u64(0)));
    auto limits = decode_limits_reply(ext.data);
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->max_packet_length, 262144u);
    EXPECT_EQ(limits->max_read_length, 261120u);
    EXPECT_EQ(limits->max_write_length, 261120u);
    EXPECT_EQ(limits->max_open_handles, 0u);
    EXPECT_FALSE(decode_limits_reply(Wire().u64(1).u64(2).u64(3).b).has_value());

    EXPECT_EQ(reply_id(decode(Wire().u8(103).u32(77).str(""))), 77u);
    // A version reply carries no id on the wire, so there is none to report.
    EXPECT_EQ(reply_id(ServerPacket{VersionReply{}}), std::nullopt);
}

TEST(SftpDecode, TruncatedAndLyingPacketsAreRefused) {
    // Each of these is whole and valid; every shorter prefix of it must be refused.
    std::vector<Wire> whole = {
        Wire().u8(102).u32(1).str("handle"),
        Wire().u8(103).u32(1).str("data"),
        Wire()
            .u8(104)
            .u32(1)
            .u32(2)
            .str("a")
            .str("la")
            .u32(0x8000000F)
            .u64(1)
            .u32(2)
            .u32(3)
            .u32(4)
            .u32(5)
            .u32(6)
            .u32(1)
            .str("k")
            .str("v")
            .str("b")
            .str("lb")
            .u32(0),
        Wire().u8(105).u32(1).u32(0x8000000F).u64(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(1).str("k").str("v"),
    };
    // Status, version and extended replies are not in the list because a shorter prefix of them
    // can be valid, such as a status cut after its code. For these four, n runs from 0, the empty
    // packet, to one byte short of the whole.
    for (const Wire& w : whole) {
        ASSERT_TRUE(decode_server_packet(w.b).has_value());
        for (std::size_t n = 0; n < w.b.size(); ++n)
            EXPECT_FALSE(decode_server_packet(std::span(w.b).first(n)).has_value()) << int(w.b[0]) << " cut at " << n;
    }
    // The counts and lengths here claim more than the bytes that follow, up to 0xFFFFFFFF entries
    // with data for one. Decoding must stop where the data ends, so room should not be reserved
    // from a claimed count. The error texts are compared word for word and name the packet type.
    struct Case {
        const char* name;
        Wire packet;
        const char* error;
    } cases[] = {
        {"name count far beyond the data", Wire().u8(104).u32(1).u32(0xFFFFFFFF).str("a").str("").u32(0),
         "malformed SFTP NAME packet"},
        {"extended count far beyond the data", Wire().u8(105).u32(1).u32(0x80000000).u32(0x7FFFFFFF).str("k").str("v"),
         "malformed SFTP ATTRS packet"},
        {"string length past the end", Wire().u8(103).u32(1).u32(0xFFFFFFF0).u8('x'), "malformed SFTP DATA packet"},
        {"handle over 256 bytes", Wire().u8(102).u32(1).str(std::string(257, 'h')), "malformed SFTP HANDLE packet"},
        {"status with half a message", Wire().u8(101).u32(1).u32(4).u32(10).u8('x'), "malformed SFTP STATUS packet"},
        {"version with half an extension", Wire().u8(2).u32(3).str("name"), "malformed SFTP VERSION packet"},
        {"version without a number", Wire().u8(2).u8(0), "malformed SFTP VERSION packet"},
        {"extended reply without id", Wire().u8(201).u8(0), "malformed SFTP EXTENDED_REPLY packet"},
        {"client packet type", Wire().u8(3).u32(1), "unexpected SFTP packet type 3"},
        {"unknown packet type", Wire().u8(0).u32(1), "unexpected SFTP packet type 0"},
        {"empty", Wire(), "empty SFTP packet"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_server_packet(c.packet.b);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

// The argument is a whole server packet, because the first answer may turn out to be something
// other than a version. Only 3 is accepted: the higher 4 is refused just like the lower 2.
TEST(SftpDecode, VersionAcceptance) {
    VersionReply v3{3, {{"limits@openssh.com", "1"}}};
    ASSERT_TRUE(accept_version(v3).has_value());
    EXPECT_EQ(accept_version(VersionReply{4, {}}).error(), "the server speaks SFTP version 4, not 3");
    EXPECT_EQ(accept_version(VersionReply{2, {}}).error(), "the server speaks SFTP version 2, not 3");
    EXPECT_EQ(accept_version(StatusReply{}).error(), "the server did not answer with its SFTP version");
}

// Refused are the empty name, the two dot names, and names with a slash or a zero byte. A
// backslash, a newline or a leading dash is allowed, since none of them separates path segments on
// the server.
TEST(SftpNames, OnePathSegment) {
    struct Case {
        // A std::string built with an explicit length keeps a zero byte. As a C string the name
        // "a\0b" would end after the a and pass as good.
        std::string name;
        bool safe;
    } cases[] = {
        {"file.txt", true},
        {"with space", true},
        {"...", true},
        {".hidden", true},
        {"a\\b", true},
        {"line\nbreak", true},
        {"-rf", true},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"../x", false},
        {"/etc", false},
        {"x/", false},
        {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_segment(c.name), c.safe) << c.name;
    EXPECT_EQ(status_message(2), "No such file");
    EXPECT_EQ(status_message(8), "Operation unsupported");
    EXPECT_EQ(status_message(99), "Unknown status");
}

// Takes packets until the framer has no whole one left. next() has three outcomes: an error, an
// empty optional when more bytes are needed, and a packet body. Each body is copied, so it can be
// compared after further bytes have been fed.
std::vector<Bytes> drain(PacketFramer& framer) {
    std::vector<Bytes> out;
    for (;;) {
        auto next = framer.next();
        EXPECT_TRUE(next.has_value()) << next.error();
        if (!next || !*next) return out;
        out.emplace_back((*next)->begin(), (*next)->end());
    }
}

// The first packet takes 4 + 9 + 70000 = 70013 bytes of the stream, the status 13 and the handle
// 14, which makes 70040 in all.
TEST(SftpFramer, SplitsTheStreamAtAnyBoundary) {
    std::vector<Bytes> bodies = {body_of(Wire().u8(103).u32(1).str(std::string(70000, 'x'))),
                                 body_of(Wire().u8(101).u32(2).u32(0)), body_of(Wire().u8(102).u32(3).str("h"))};
    Bytes stream;
    for (const Bytes& b : bodies) {
        Bytes p = Wire{b}.packet();
        stream.insert(stream.end(), p.begin(), p.end());
    }
    // One byte at a time, and in two pieces cut at every position near the packet boundaries.
    {
        PacketFramer framer;
        std::vector<Bytes> got;
        // Most bytes complete nothing, so the framer has to answer "not yet" again and again,
        // inside the length field as well as inside a body, without losing what it holds.
        for (std::uint8_t byte : stream) {
            framer.feed(std::span(&byte, 1));
            for (Bytes& b : drain(framer)) got.push_back(std::move(b));
        }
        EXPECT_EQ(got, bodies);
        EXPECT_EQ(framer.buffered(), 0u);
    }
    // Cuts 1 and 3 split the first length field, 4 falls right behind it and 5 behind the type
    // byte. 70012 leaves the first packet one byte short, 70013 is its exact end, and 70014 and
    // 70016 split the next length field. The ul suffix gives the list one element type, the same
    // as that of stream.size().
    for (std::size_t cut : {0ul, 1ul, 3ul, 4ul, 5ul, 70012ul, 70013ul, 70014ul, 70016ul, stream.size() - 1}) {
        PacketFramer framer;
        framer.feed(std::span(stream).first(cut));
        std::vector<Bytes> got = drain(framer);
        framer.feed(std::span(stream).subspan(cut));
        for (Bytes& b : drain(framer)) got.push_back(std::move(b));
        EXPECT_EQ(got, bodies) << "cut at " << cut;
    }
    // Reading straight into the framer's own buffer.
    PacketFramer framer;
    std::size_t fed = 0;
    std::vector<Bytes> got;
    while (fed < stream.size()) {
        std::size_t n = std::min<std::size_t>(4096, stream.size() - fed);
        // prepare() may return more room than was asked for, and only the bytes passed to commit()
        // count. The stream goes in as 17 pieces of 4096 bytes and one of 408; that last piece
        // ends the big packet and brings both small ones.
        auto room = framer.prepare(n);
        ASSERT_GE(room.size(), n);
        std::copy_n(stream.begin() + static_cast<long>(fed), n, room.begin());
        framer.commit(n);
        fed += n;
        for (Bytes& b : drain(framer)) got.push_back(std::move(b));
    }
    EXPECT_EQ(got, bodies);
}

// The packets of a stream as next_packet() gives them, each as its type and the bytes that matter,
// to compare with the ones decoded from whole bodies.
std::string describe(const ServerPacket& packet) {
    // Variants become strings so that whole lists can be compared and a mismatch can be read. The
    // types that share "other" cannot be told apart, so a stream tested this way should hold only
    // data, status and handle replies.
    if (const auto* data = std::get_if<DataReply>(&packet))
        return fmt::format("data {} {}", data->id, std::string(data->data.begin(), data->data.end()));
    if (const auto* status = std::get_if<StatusReply>(&packet))
        return fmt::format("status {} {}", status->id, status->code);
    if (const auto* handle = std::get_if<HandleReply>(&packet))
        return fmt::format("handle {} {}", handle->id, handle->handle);
    return "other";
}

// The same loop as drain(), but next_packet() frames and decodes in one step, so its errors can
// come from either.
std::vector<std::string> drain_packets(PacketFramer& framer) {
    std::vector<std::string> out;
    for (;;) {
        auto next = framer.next_packet();
        EXPECT_TRUE(next.has_value()) << next.error();
        if (!next || !*next) return out;
        out.push_back(describe(**next));
    }
}

// Large DATA replies are gathered straight into the reply, small ones and odd ones go through the
// buffer: whatever the cuts, the replies are those decoded from the whole bodies, in order.
TEST(SftpFramer, DecodedPacketsAreTheSameWhereverTheStreamIsCut) {
    std::string big(70000, 'x');
    // A cycle of 26 letters makes a lost, doubled or shifted piece visible, which a run of equal
    // letters would hide. Neither 3000 nor 4096 is a multiple of 26, so neighbouring pieces of
    // those sizes differ.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const std::vector<Bytes> bodies = {
        body_of(Wire().u8(103).u32(1).str(big)),     body_of(Wire().u8(101).u32(2).u32(1)),
        body_of(Wire().u8(103).u32(3).str("small")), body_of(Wire().u8(103).u32(4).str(big.substr(0, 5000))),
        body_of(Wire().u8(102).u32(5).str("h")),     body_of(Wire().u8(103).u32(6).str(big.substr(1, 4096))),
    };
    Bytes stream;
    std::vector<std::string> expected;
    for (const Bytes& b : bodies) {
        Bytes p = Wire{b}.packet();
        stream.insert(stream.end(), p.begin(), p.end());
        // The reference goes through the plain decoder on whole bodies, so the test holds both
        // ways of decoding to the same result.
        expected.push_back(describe(decode_server_packet(b).value()));
    }
    {
        PacketFramer framer;
        std::vector<std::string> got;
        for (std::uint8_t byte : stream) {
            framer.feed(std::span(&byte, 1));
            for (auto& p : drain_packets(framer)) got.push_back(std::move(p));
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(framer.buffered(), 0u);
    }
    // Each cut from 0 to 40 is tried, which covers the length field, the type, the id, the data
    // length and the first data bytes. From there on, steps of 997 keep the number of runs small.
    for (std::size_t cut = 0; cut < stream.size(); cut += (cut < 40 || stream.size() - cut < 40) ? 1 : 997) {
        PacketFramer framer;
        framer.feed(std::span(stream).first(cut));
        std::vector<std::string> got = drain_packets(framer);
        framer.feed(std::span(stream).subspan(cut));
        for (auto& p : drain_packets(framer)) got.push_back(std::move(p));
        EXPECT_EQ(got, expected) << "cut at " << cut;
    }
    // Reading straight into the framer's buffer, also while a reply is being gathered.
    PacketFramer framer;
    std::vector<std::string> got;
    for (std::size_t fed = 0; fed < stream.size();) {
        // Pieces of 3000 bytes are smaller than the three large data replies, so each of those is
        // spread over several reads and prepare() is called in the middle of them.
        const std::size_t n = std::min<std::size_t>(3000, stream.size() - fed);
        std::copy_n(stream.begin() + static_cast<long>(fed), n, framer.prepare(n).begin());
        framer.commit(n);
        fed += n;
        for (auto& p : drain_packets(framer)) got.push_back(std::move(p));
    }
    EXPECT_EQ(got, expected);
}

TEST(SftpFramer, RefusesOversizedAndEmptyPacketsForGood) {
    // The limit applies to the length field's value, without its own four bytes: a body of exactly
    // 1000 passes and 1001 does not.
    PacketFramer framer(1000);
    Bytes ok = Wire{Bytes(1000, 0x65)}.packet();
    framer.feed(ok);
    auto first = framer.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->size(), 1000u);

    framer.feed(Wire().u32(1001).b);  // only the length has arrived: refused before the body
    auto too_big = framer.next();
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), "SFTP packet of 1001 bytes exceeds the limit of 1000 bytes");
    // These bytes complete the refused packet and add a whole small one behind it. The framer must
    // not pick up the stream again there: it keeps returning the first error, so the connection
    // has to be given up.
    framer.feed(Wire{Bytes(1001, 0)}.b);
    framer.feed(Wire().u32(1).u8(101).b);
    EXPECT_EQ(framer.next().error(), "SFTP packet of 1001 bytes exceeds the limit of 1000 bytes");

    PacketFramer empty;
    // A good packet follows the zero length here as well, and the error must still win.
    empty.feed(Wire().u32(0).u32(1).u8(101).b);
    EXPECT_EQ(empty.next().error(), "empty SFTP packet");

    // The largest length the field can hold. Adding the four bytes of the field in 32 bits would
    // wrap round to 3 and pass the limit.
    PacketFramer huge;
    huge.feed(Wire().u32(0xFFFFFFFF).b);
    EXPECT_EQ(huge.next().error(),
              fmt::format("SFTP packet of 4294967295 bytes exceeds the limit of {} bytes", kMaxPacketLength));
}

ServerPacket status(std::uint32_t id, std::uint32_t code = 0) { return StatusReply{id, code, "", ""}; }

TEST(SftpRequests, RepliesReachTheirRequestsById) {
    PendingRequests table;
    std::map<std::uint32_t, std::string> got;
    // add() wants the completion before it returns the id, so the completion gets the address
    // where the id will be stored and reads it when the reply comes.
    auto record = [&](std::uint32_t* slot) {
        return [&got, slot](Result<ServerPacket> r) {
            got[*slot] = r ? fmt::format("status {}", std::get<StatusReply>(*r).code) : r.error();
        };
    };
    std::uint32_t ids[3];
    for (auto& id : ids) id = table.add(record(&id));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(table.size(), 3u);

    // Replies are given in another order than the requests. A delivered id is forgotten at once,
    // so a second answer to it is as unknown as an id that was never given out or a packet without
    // one.
    EXPECT_EQ(table.complete(status(ids[2], 4)), PendingRequests::Delivery::Delivered);
    EXPECT_EQ(table.complete(status(ids[0], 0)), PendingRequests::Delivery::Delivered);
    EXPECT_EQ(table.complete(status(ids[0], 0)), PendingRequests::Delivery::Unknown);  // answered twice
    EXPECT_EQ(table.complete(status(999)), PendingRequests::Delivery::Unknown);
    EXPECT_EQ(table.complete(VersionReply{}), PendingRequests::Delivery::Unknown);
    EXPECT_EQ(got, (std::map<std::uint32_t, std::string>{{ids[0], "status 0"}, {ids[2], "status 4"}}));

    // The request still open gets the error through its own completion, so no caller is left
    // waiting, and the table ends up empty.
    table.fail_all("channel closed");
    EXPECT_EQ(got[ids[1]], "channel closed");
    EXPECT_EQ(table.size(), 0u);
}

TEST(SftpRequests, DeadlinesExpireInOrderAndLateRepliesAreDropped) {
    using namespace std::chrono_literals;
    PendingRequests table;
    // expire() is told the time, so the test uses invented time points and does not have to sleep.
    auto t0 = PendingRequests::Clock::time_point{} + 1h;
    std::vector<std::string> log;
    auto note = [&](std::string name) {
        return [&log, name](Result<ServerPacket> r) { log.push_back(name + ":" + (r ? "reply" : r.error())); };
    };
    // Added first but due last, so the order of expiry has to come from the deadlines and not from
    // the order of adding.
    std::uint32_t late = table.add(note("late"), t0 + 2s);
    std::uint32_t early = table.add(note("early"), t0 + 1s);
    std::uint32_t open = table.add(note("open"));
    EXPECT_EQ(table.next_deadline(), t0 + 1s);
    EXPECT_EQ(table.expire(t0, "timed out"), 0u);
    // A deadline equal to the current time counts as expired.
    EXPECT_EQ(table.expire(t0 + 1s, "timed out"), 1u);
    EXPECT_EQ(table.next_deadline(), t0 + 2s);
    EXPECT_EQ(table.complete(status(late)), PendingRequests::Delivery::Delivered);
    // Only the request without a deadline is left. The answered one must take its deadline with
    // it, or a caller would wake up for nothing.
    EXPECT_EQ(table.next_deadline(), std::nullopt);
    EXPECT_EQ(table.expire(t0 + 1h, "timed out"), 0u);
    // The id of an expired request is remembered until its reply comes. That reply is reported as
    // Late and dropped, and a second one is Unknown. The completion does not run again, as the log
    // shows.
    EXPECT_EQ(table.complete(status(early)), PendingRequests::Delivery::Late);
    EXPECT_EQ(table.complete(status(early)), PendingRequests::Delivery::Unknown);
    EXPECT_EQ(log, (std::vector<std::string>{"early:timed out", "late:reply"}));

    // Abandoning a request does not run its completion, so the log stays at two entries. Its reply
    // is still expected and counts as Late.
    table.abandon(open);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.complete(status(open)), PendingRequests::Delivery::Late);
    EXPECT_EQ(log.size(), 2u);
}

TEST(SftpRequests, IdsWrapAroundWithoutReusingOutstandingOnes) {
    // The argument is the first id. After 0xFFFFFFFF the count goes on at 0, so the three ids
    // cross the wrap.
    PendingRequests table(0xFFFFFFFE);
    std::uint32_t a = table.add([](Result<ServerPacket>) {});
    std::uint32_t b = table.add([](Result<ServerPacket>) {}, PendingRequests::Clock::time_point{});
    std::uint32_t c = table.add([](Result<ServerPacket>) {});
    EXPECT_EQ(a, 0xFFFFFFFEu);
    EXPECT_EQ(b, 0xFFFFFFFFu);
    EXPECT_EQ(c, 0u);
    // The deadline of b is the clock's zero point, so expiring at that same point takes b and
    // leaves the two requests without a deadline.
    EXPECT_EQ(table.expire(PendingRequests::Clock::time_point{}, "timed out"), 1u);
    EXPECT_EQ(table.complete(status(b)), PendingRequests::Delivery::Late);
    PendingRequests wrapped(0xFFFFFFFF);
    std::uint32_t x = wrapped.add([](Result<ServerPacket>) {});
    // x is answered and its id is free again, but the next request still moves on to 0 instead of
    // taking the same number twice in a row.
    wrapped.complete(status(x));
    std::uint32_t y = wrapped.add([](Result<ServerPacket>) {});
    EXPECT_EQ(x, 0xFFFFFFFFu);
    EXPECT_EQ(y, 0u);
}

TEST(SftpRequests, ACompletionMayIssueTheNextRequest) {
    PendingRequests table;
    std::vector<std::uint32_t> chain;
    // Declared as std::function because the lambda has to name itself to be added again, and it
    // captures that name by reference. Since it calls add() from inside complete(), the table must
    // have finished with the old entry before running it.
    std::function<void(Result<ServerPacket>)> step = [&](Result<ServerPacket>) {
        if (chain.size() < 3) chain.push_back(table.add(step));
    };
    chain.push_back(table.add(step));
    while (table.size() > 0) table.complete(status(chain.back()));
    // The first request is added by hand and the first two completions add one each. The third
    // finds the chain full and adds nothing, so the loop ends.
    EXPECT_EQ(chain.size(), 3u);
    // Failing everything may also start new requests; they stay outstanding.
    chain.clear();
    table.add(step);
    // Only requests present at the call are failed. The one that step adds meanwhile stays, which
    // gives a size of 1; failing it too could go on for as long as completions add requests.
    table.fail_all("closed");
    EXPECT_EQ(table.size(), 1u);
}

// OpenSSH's own sftp-server on pipes: the codec against the server nearly every host runs.
class LocalSftpServer {
public:
    LocalSftpServer() {
        int in[2], out[2];
        // O_CLOEXEC closes the original pipe ends in the child at exec, while the copies made by
        // dup2 stay open. Without it the server would hold a write end of its own input and never
        // see it end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/lib/openssh/sftp-server", "sftp-server", "-e", "-l", "ERROR", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed the child's two ends by now, so a read reports end of file once
        // the server is gone.
        to_ = in[1];
        from_ = out[0];
    }
    ~LocalSftpServer() {
        ::close(to_);
        ::close(from_);
        // The pipes are closed before this wait, because the server exits when its input ends;
        // waiting first would hang. The check matters too: waitpid with -1 would wait for any
        // child process.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // A write to a pipe may take only part of the packet, so the rest is sent in a loop. ASSERT_GT
    // works here because the function returns void.
    void send(const Packet& p) {
        for (std::size_t done = 0; done < p.size();) {
            ssize_t n = ::write(to_, p.data() + done, p.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // Blocks until one whole packet is there. Framing errors, decoding errors and a closed pipe
    // come back as a status with the made-up code 999, so a test fails on an unexpected reply that
    // carries the reason.
    ServerPacket receive() {
        for (;;) {
            // The framer is asked before the pipe is read, since one read can bring several
            // replies. Reading first could block while a whole reply is already in the buffer.
            auto next = framer_.next();
            if (!next) return StatusReply{0, 999, next.error(), ""};
            if (*next) {
                auto packet = decode_server_packet(**next);
                if (!packet) return StatusReply{0, 999, packet.error(), ""};
                return std::move(*packet);
            }
            auto room = framer_.prepare(65536);
            ssize_t n = ::read(from_, room.data(), room.size());
            if (n <= 0) return StatusReply{0, 999, "server closed", ""};
            framer_.commit(static_cast<std::size_t>(n));
        }
    }
    // Takes the next packet as the answer without looking at its id, so no other request may be
    // outstanding.
    ServerPacket call(const Packet& p) {
        send(p);
        return receive();
    }
    // Sends every request at once, then hands the replies, in whatever order they come, to the
    // requests by id.
    std::vector<ServerPacket> pipeline(const std::vector<std::function<Packet(std::uint32_t)>>& requests) {
        // The completions keep a reference to this vector and write by index, so it gets its full
        // size first and must outlive them. The loop below empties the table before the function
        // returns.
        std::vector<ServerPacket> replies(requests.size());
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 0; i < requests.size(); ++i)
            ids.push_back(table_.add([&replies, i](Result<ServerPacket> r) {
                replies[i] = r ? std::move(*r) : ServerPacket{StatusReply{0, 998, r.error(), ""}};
            }));
        // Nothing is read until the whole batch is sent, so a batch should not be large in both
        // directions: with both pipes full, the two processes would wait for each other.
        for (std::size_t i = 0; i < requests.size(); ++i) send(requests[i](ids[i]));
        while (table_.size() > 0) EXPECT_EQ(table_.complete(receive()), PendingRequests::Delivery::Delivered);
        return replies;
    }
    std::uint32_t id() { return ++plain_id_ + 100000; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    // Kept between calls, because a read may bring the beginning of the next reply along with the
    // current one.
    PacketFramer framer_;
    PendingRequests table_;
    std::uint32_t plain_id_ = 0;
};

// Other kinds of reply give 1000, which is neither a protocol status nor one of the made-up codes
// 998 and 999. Comparing with 0 therefore also fails when the reply is no status at all.
std::uint32_t status_code(const ServerPacket& p) {
    auto* s = std::get_if<StatusReply>(&p);
    return s ? s->code : 1000;
}

// Returns the reply as type T, or records a failure with the server's status text and returns an
// empty T. The failure does not stop the test, because a fatal gtest assertion cannot be used in a
// function that returns a value.
template <class T>
T expect(const ServerPacket& p) {
    auto* v = std::get_if<T>(&p);
    if (!v) {
        auto* s = std::get_if<StatusReply>(&p);
        ADD_FAILURE() << "unexpected reply" << (s ? ": status " + std::to_string(s->code) + " " + s->message : "");
        return T{};
    }
    return *v;
}

struct RealServer : ::testing::Test {
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / fmt::format("sftp-codec-{}", ::getpid());
    LocalSftpServer server;
    VersionReply version;

    void SetUp() override {
        // Without the program the child would exit with 127 and the version exchange would report
        // only a closed pipe. This check names the real cause.
        ASSERT_TRUE(fs::exists("/usr/lib/openssh/sftp-server"));
        fs::create_directories(dir);
        auto accepted = accept_version(server.call(encode_init()));
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        version = *accepted;
    }
    // Also runs after a failed SetUp; removing a folder that does not exist is no error.
    void TearDown() override { fs::remove_all(dir); }
    std::string at(std::string_view name) const { return (dir / name).string(); }
};

TEST_F(RealServer, VersionAndExtensions) {
    for (const char* name :
         {"limits@openssh.com", "posix-rename@openssh.com", "hardlink@openssh.com", "fsync@openssh.com"})
        EXPECT_TRUE(version.supports(name)) << name;
    EXPECT_TRUE(version.supports("statvfs@openssh.com", "2"));
    auto limits = decode_limits_reply(expect<ExtendedReply>(server.call(encode_limits(server.id()))).data);
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_GT(limits->max_read_length, 0u);
    // The framer's default limit must cover what this server may send, or it would refuse a valid
    // large reply.
    EXPECT_LE(limits->max_packet_length, kMaxPacketLength);
    auto vfs = decode_statvfs_reply(expect<ExtendedReply>(server.call(encode_statvfs(server.id(), dir.string()))).data);
    ASSERT_TRUE(vfs.has_value()) << vfs.error();
    EXPECT_GT(vfs->block_size, 0u);
    EXPECT_GT(vfs->name_max, 0u);
}

TEST_F(RealServer, WritesAndReadsAFileWithManyRequestsInFlight) {
    Bytes content(300000);
    std::iota(content.begin(), content.end(), std::uint8_t{0});
    // The plain count repeats every 256 bytes, so all chunks of 32768 would look alike and a swap
    // would go unnoticed. Overwriting every seventh byte breaks that, as 32768 is not a multiple
    // of 7.
    for (std::size_t i = 0; i < content.size(); i += 7) content[i] = std::uint8_t(i / 7);
    Attributes mode;
    mode.permissions = 0640;
    std::string handle =
        expect<HandleReply>(
            server.call(encode_open(server.id(), at("file"),
                                    open_flags::kWrite | open_flags::kCreate | open_flags::kTruncate, mode)))
            .handle;
    ASSERT_FALSE(handle.empty());

    constexpr std::size_t kChunk = 32768;
    std::vector<std::function<Packet(std::uint32_t)>> writes;
    // Ten writes: nine of 32768 bytes and a last one of 300000 - 294912 = 5088. Each carries its
    // own offset, so the result does not depend on the order in which they are carried out.
    for (std::size_t off = 0; off < content.size(); off += kChunk)
        writes.push_back([&, off](std::uint32_t id) {
            return encode_write(id, handle, off,
                                std::span(content).subspan(off, std::min(kChunk, content.size() - off)));
        });
    for (const ServerPacket& reply : server.pipeline(writes)) EXPECT_EQ(status_code(reply), 0u);
    EXPECT_EQ(status_code(server.call(encode_fsync(server.id(), handle))), 0u);
    auto attrs = expect<AttrsReply>(server.call(encode_fstat(server.id(), handle))).attrs;
    EXPECT_EQ(attrs.size, content.size());
    EXPECT_TRUE(attrs.is_regular());
    EXPECT_EQ(*attrs.permissions & 0777, 0640u);
    EXPECT_TRUE(attrs.owner.has_value());
    EXPECT_TRUE(attrs.times.has_value());
    EXPECT_EQ(status_code(server.call(encode_close(server.id(), handle))), 0u);

    handle = expect<HandleReply>(server.call(encode_open(server.id(), at("file"), open_flags::kRead))).handle;
    std::vector<std::function<Packet(std::uint32_t)>> reads;
    // The bound is one chunk past the end, which gives eleven reads. The tenth comes back short
    // with 5088 bytes, and the eleventh starts at 327680, beyond the file, and must be answered
    // with Eof.
    for (std::size_t off = 0; off < content.size() + kChunk; off += kChunk)
        reads.push_back([&, off](std::uint32_t id) { return encode_read(id, handle, off, kChunk); });
    Bytes back;
    auto replies = server.pipeline(reads);
    // Leaves out the last reply, the Eof status. pipeline() returns replies in request order, so
    // joining them gives the file in order.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
        auto data = expect<DataReply>(replies[i]).data;
        back.insert(back.end(), data.begin(), data.end());
    }
    EXPECT_EQ(back, content);
    EXPECT_EQ(status_code(replies.back()), static_cast<std::uint32_t>(StatusCode::Eof));
    EXPECT_EQ(status_code(server.call(encode_close(server.id(), handle))), 0u);
}

TEST_F(RealServer, PathOperations) {
    // The temporary stream is closed at the end of the statement, so the five bytes are in the
    // file before the server looks at it.
    std::ofstream(at("a")) << "hello";
    EXPECT_EQ(status_code(server.call(encode_mkdir(server.id(), at("sub")))), 0u);
    EXPECT_TRUE(expect<AttrsReply>(server.call(encode_stat(server.id(), at("sub")))).attrs.is_dir());

    Attributes change;
    change.permissions = 0600;
    change.times = Attributes::Times{1000000000, 1200000000};
    EXPECT_EQ(status_code(server.call(encode_setstat(server.id(), at("a"), change))), 0u);
    auto attrs = expect<AttrsReply>(server.call(encode_lstat(server.id(), at("a")))).attrs;
    EXPECT_EQ(*attrs.permissions & 07777, 0600u);
    EXPECT_EQ(attrs.times->mtime, 1200000000u);
    EXPECT_EQ(attrs.size, 5u);

    // The last argument puts the target first, the order OpenSSH's server expects. With the other
    // order it would try to create the link at ../a. Reading the link from disk confirms it
    // independently of the codec.
    EXPECT_EQ(status_code(server.call(encode_symlink(server.id(), at("sub/link"), "../a", true))), 0u);
    EXPECT_EQ(fs::read_symlink(at("sub/link")), "../a");
    auto target = expect<NameReply>(server.call(encode_readlink(server.id(), at("sub/link"))));
    ASSERT_EQ(target.entries.size(), 1u);
    EXPECT_EQ(target.entries[0].name, "../a");
    // lstat describes the link itself, while stat follows it to the regular file a.
    EXPECT_TRUE(expect<AttrsReply>(server.call(encode_lstat(server.id(), at("sub/link")))).attrs.is_symlink());
    EXPECT_TRUE(expect<AttrsReply>(server.call(encode_stat(server.id(), at("sub/link")))).attrs.is_regular());

    auto real = expect<NameReply>(server.call(encode_realpath(server.id(), at("sub/../sub/."))));
    ASSERT_EQ(real.entries.size(), 1u);
    // Compared with the canonical path because the temporary folder may itself lie behind a
    // symbolic link.
    EXPECT_EQ(real.entries[0].name, fs::canonical(dir / "sub").string());

    std::ofstream(at("b")) << "other";
    // The plain rename must not replace an existing file, so b makes it fail. posix-rename
    // replaces b, and the next plain rename works because c does not exist yet.
    EXPECT_EQ(status_code(server.call(encode_rename(server.id(), at("a"), at("b")))),
              static_cast<std::uint32_t>(StatusCode::Failure));
    EXPECT_EQ(status_code(server.call(encode_posix_rename(server.id(), at("a"), at("b")))), 0u);
    EXPECT_EQ(status_code(server.call(encode_rename(server.id(), at("b"), at("c")))), 0u);
    EXPECT_EQ(status_code(server.call(encode_hardlink(server.id(), at("c"), at("d")))), 0u);
    EXPECT_EQ(fs::hard_link_count(at("c")), 2u);
    EXPECT_EQ(status_code(server.call(encode_remove(server.id(), at("d")))), 0u);
    EXPECT_EQ(status_code(server.call(encode_remove(server.id(), at("sub/link")))), 0u);
    // Works only because the link inside was removed just before: rmdir refuses a folder that is
    // not empty.
    EXPECT_EQ(status_code(server.call(encode_rmdir(server.id(), at("sub")))), 0u);

    auto missing = expect<StatusReply>(server.call(encode_stat(server.id(), at("missing"))));
    EXPECT_EQ(missing.code, static_cast<std::uint32_t>(StatusCode::NoSuchFile));
    // The client's own table of texts must agree with the server's wording for this code.
    EXPECT_EQ(missing.message, status_message(missing.code));
    EXPECT_EQ(status_code(server.call(encode_open(server.id(), at("missing/x"), open_flags::kRead))),
              static_cast<std::uint32_t>(StatusCode::NoSuchFile));
    EXPECT_EQ(status_code(server.call(encode_extended(server.id(), "nothing@example.com"))),
              static_cast<std::uint32_t>(StatusCode::OpUnsupported));
}

TEST_F(RealServer, ListingFlagsNamesThatAreNotOneSegment) {
    // Holds a space, a newline, a byte that is not valid UTF-8, a quote and shell characters. It
    // must come back byte for byte, since a repaired name would no longer open the file.
    const std::string odd = "we ird\nname \xff '$(x)";
    std::ofstream(at(odd)) << "x";
    fs::create_directories(dir / "folder");
    std::string handle = expect<HandleReply>(server.call(encode_opendir(server.id(), dir.string()))).handle;
    std::map<std::string, bool> names;
    // The server decides how many entries one reply holds, so the loop asks again until Eof. A
    // reply without entries fails the test.
    for (;;) {
        ServerPacket reply = server.call(encode_readdir(server.id(), handle));
        if (status_code(reply) == static_cast<std::uint32_t>(StatusCode::Eof)) break;
        auto listed = expect<NameReply>(reply);
        ASSERT_FALSE(listed.entries.empty());
        for (const NameEntry& e : listed.entries) {
            names[e.name] = e.is_safe_segment;
            EXPECT_FALSE(e.long_name.empty());
            EXPECT_EQ(e.attrs.is_dir(), e.name == "." || e.name == ".." || e.name == "folder") << e.name;
        }
    }
    EXPECT_EQ(status_code(server.call(encode_close(server.id(), handle))), 0u);
    // The server lists . and .. like other names. Both arrive with the flag cleared, while the odd
    // name keeps it set. The map makes the listing order irrelevant.
    EXPECT_EQ(names, (std::map<std::string, bool>{{".", false}, {"..", false}, {odd, true}, {"folder", true}}));
}

}  // namespace
}  // namespace quillora::sftp
