// What a server sends before its version line, as the transport reads it off.
#include <gtest/gtest.h>

#include "ssh/transport_socket.hpp"

namespace quillora {
namespace {

TEST(SshPreamble, LinesBeforeTheVersionLine) {
    struct Case {
        const char* name;
        std::string received;
        // Counts bytes, not lines: "hello\r\n" is 7 and "world\n" is 6, which gives 13. A line
        // still without its newline is left out.
        std::size_t lines;
        // Stays false while the prefix is incomplete: "SSH" after "hello\r\n" gives 7 bytes and
        // false, so the caller has to read more.
        bool version_begins;
    } cases[] = {
        {"the version at once", "SSH-2.0-OpenSSH_9.2\r\n", 0, true},
        {"nothing yet", "", 0, false},
        {"the start of the version", "SS", 0, false},
        {"lines, then the version", "hello\r\nworld\nSSH-2.0-x\r\n", 13, true},
        {"lines, then the start of the version", "hello\r\nSSH", 7, false},
        {"a line still coming", "hello\r\nwor", 7, false},
        {"a line that only looks like the version", "SSX-2.0\nSSH-2.0-x", 8, true},
        {"an empty line", "\r\nSSH-2.0-x", 2, true},
        {"a long line", std::string(5000, 'x') + "\nSSH-2.0-x", 5001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scan = ssh::scan_preamble(c.received);
        EXPECT_EQ(scan.lines, c.lines);
        EXPECT_EQ(scan.version_begins, c.version_begins);
    }
}

TEST(SshTransportSocket, ClosedPortIsRefused) {
    // Port 1 on the loopback: nothing listens there.
    auto refused = ssh::open_transport_socket("127.0.0.1", 1, std::chrono::seconds(5));
    // Ends the test if a connection was made, since the error text read next belongs only to a
    // failed result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused");
}

}  // namespace
}  // namespace quillora
