#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/sinks.hpp"
#include "ssh/terminal_output.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

using Clock = OutputCoalescer::Clock;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes filled(std::size_t n, std::uint8_t value = 'x') { return Bytes(n, value); }

const std::string kBegin = "\x1b[?2026h";
const std::string kEnd = "\x1b[?2026l";

TEST(OutputCoalescer, SmallEchoGoesAtOnceBurstsWait) {
    auto t0 = Clock::now();
    OutputCoalescer c;
    EXPECT_TRUE(c.add(filled(128), t0));
    c.take();
    EXPECT_FALSE(c.add(filled(129), t0));
    ASSERT_TRUE(c.deadline());
    EXPECT_EQ(*c.deadline(), t0 + OutputCoalescer::kBurstWait);
    // A second piece joins the first without moving the deadline; a small one is not "at once"
    // when something is already pending.
    EXPECT_FALSE(c.add(filled(10), t0 + std::chrono::microseconds(500)));
    EXPECT_EQ(*c.deadline(), t0 + OutputCoalescer::kBurstWait);
    EXPECT_FALSE(c.deadline_passed(t0 + std::chrono::microseconds(700)));
    EXPECT_TRUE(c.deadline_passed(t0 + OutputCoalescer::kBurstWait));
    EXPECT_EQ(c.take().size(), 139u);
    EXPECT_FALSE(c.deadline());
}

TEST(OutputCoalescer, SizeLimitForcesAFlush) {
    auto t0 = Clock::now();
    OutputCoalescer c;
    EXPECT_FALSE(c.add(filled(131'071 - 200), t0));
    EXPECT_FALSE(c.add(filled(200), t0));
    EXPECT_TRUE(c.add(filled(1), t0));
    EXPECT_EQ(c.take().size(), 131'072u);
}

TEST(OutputCoalescer, SynchronizedBlockWaitsForItsEnd) {
    auto t0 = Clock::now();
    OutputCoalescer c;
    EXPECT_FALSE(c.add(bytes(kBegin + "frame"), t0));
    EXPECT_TRUE(c.in_sync());
    EXPECT_EQ(*c.deadline(), t0 + OutputCoalescer::kSyncWait);
    EXPECT_FALSE(c.add(bytes("more"), t0 + std::chrono::milliseconds(1)));
    EXPECT_EQ(*c.deadline(), t0 + OutputCoalescer::kSyncWait);
    // The end marker split over two chunks still ends the block, and flushes at once.
    EXPECT_FALSE(c.add(bytes(kEnd.substr(0, 5)), t0));
    EXPECT_TRUE(c.add(bytes(kEnd.substr(5)), t0));
    EXPECT_FALSE(c.in_sync());
}

TEST(OutputCoalescer, EndThenBeginStaysInTheBlock) {
    auto t0 = Clock::now();
    OutputCoalescer c;
    c.add(bytes(kBegin), t0);
    EXPECT_FALSE(c.add(bytes(kEnd + "x" + kBegin), t0));
    EXPECT_TRUE(c.in_sync());
}

TEST(OutputCoalescer, UnendedBlockIsReleasedByItsDeadline) {
    auto t0 = Clock::now();
    OutputCoalescer c;
    c.add(bytes("a" + kBegin.substr(0, 5)), t0);
    c.add(bytes(kBegin.substr(5) + "b"), t0);
    EXPECT_TRUE(c.in_sync());
    EXPECT_TRUE(c.deadline_passed(t0 + OutputCoalescer::kSyncWait));
    EXPECT_FALSE(c.in_sync());
    c.take();
    EXPECT_TRUE(c.add(bytes("k"), t0));  // back to normal rules
}

TEST(SyncTracker, MarkerFedByteByByteIsFound) {
    SyncTracker t;
    t.in_sync = true;
    bool end = false;
    for (char ch : kEnd) end = track_synchronized_output(t, bytes(std::string(1, ch))) || end;
    EXPECT_TRUE(end);
    EXPECT_FALSE(t.in_sync);
    EXPECT_FALSE(track_synchronized_output(t, {}));
}

TEST(History, TrimsAtACharacterStartAndStaysBounded) {
    ByteRing ring(TerminalOutput::kInitialCapacity);
    append_history(ring, filled(TerminalOutput::kHistoryLimit));
    EXPECT_EQ(ring.size(), TerminalOutput::kHistoryLimit);

    // One byte over: the minimum cut, moved past continuation bytes.
    Bytes continuation = filled(TerminalOutput::kHistoryLimit, 'a');
    continuation[65'536] = 0x80;
    continuation[65'537] = 0xBF;
    ByteRing utf8(TerminalOutput::kInitialCapacity);
    append_history(utf8, continuation);
    append_history(utf8, bytes("z"));
    EXPECT_EQ(utf8.size(), TerminalOutput::kHistoryLimit + 1 - 65'538);
    EXPECT_EQ(utf8.at(0), 'a');

    // A chunk bigger than the minimum cut into a full history still leaves it within the limit.
    append_history(ring, filled(131'072, 'n'));
    EXPECT_LE(ring.size(), TerminalOutput::kHistoryLimit);
    EXPECT_EQ(ring.at(ring.size() - 1), 'n');
    for (int i = 0; i < 40; ++i) append_history(ring, filled(100'000 + i, static_cast<std::uint8_t>('A' + i % 26)));
    EXPECT_LE(ring.size(), TerminalOutput::kHistoryLimit);

    // Only continuation bytes after the cut: everything goes.
    ByteRing odd(16);
    Bytes tail = filled(TerminalOutput::kHistoryLimit + 1, 0x80);
    tail[0] = 'a';
    append_history(odd, tail);
    EXPECT_EQ(odd.size(), 0u);
}

TEST(History, RingCopiesInOrderAcrossTheWrap) {
    ByteRing ring(8);
    ring.append(bytes("abcdef"));
    ring.drop_front(4);
    ring.append(bytes("ghij"));  // wraps
    EXPECT_EQ(ring.copy(), bytes("efghij"));
    ring.append(bytes("klmnopq"));  // grows
    EXPECT_EQ(ring.copy(), bytes("efghijklmnopq"));
    ring.drop_front(ring.size());
    EXPECT_EQ(ring.copy(), Bytes{});  // an emptied history, as a shell that printed nothing replays
}

TEST(Flush, GoesToTheChannelOrElseAsEvent) {
    testing::RecordingApp app;
    const TerminalSink sink = terminal_sink(app);
    TerminalOutput out;
    flush_terminal_output(out, sink, "s", bytes("a\xe2\x82"));
    ASSERT_EQ(app.payloads("ssh:stdout:s").size(), 1u);
    EXPECT_EQ(app.payloads("ssh:stdout:s")[0], "\"a\xef\xbf\xbd\"");

    EXPECT_EQ(snapshot_session_output(out, ChannelRef{7}), bytes("a\xe2\x82"));
    flush_terminal_output(out, sink, "s", bytes("\xac!"));
    EXPECT_EQ(app.channel_bytes(7), bytes("\xac!"));
    EXPECT_EQ(app.payloads("ssh:stdout:s").size(), 1u);
    EXPECT_EQ(copy_history(out), bytes("a\xe2\x82\xac!"));
    flush_terminal_output(out, sink, "s", {});
    EXPECT_EQ(app.channel_sends().size(), 1u);
}

// A page that attaches while a chunk's event is on its way gets its copy of the history only once
// that event went out: the chunk is in the copy, and no event for it follows the copy.
TEST(Flush, AnAttachWaitsForTheEventOfAChunkItsCopyHolds) {
    TerminalOutput out;
    std::vector<std::string> events;
    std::atomic<bool> attached{false};
    bool attached_during_event = false;
    std::thread attach;
    TerminalSink sink;
    sink.text = [&](const std::string&, const std::string& text) {
        attach = std::thread([&] {
            EXPECT_EQ(snapshot_session_output(out, ChannelRef{3}), bytes("ab"));
            attached = true;
        });
        // Time enough for an attach that need not wait to finish while the event is still going.
        for (int i = 0; i < 50 && !attached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        attached_during_event = attached;
        events.push_back(text);
    };
    flush_terminal_output(out, sink, "s", bytes("ab"));
    attach.join();
    EXPECT_FALSE(attached_during_event);
    EXPECT_EQ(events, std::vector<std::string>{"ab"});
}

// A channel attached while a send to the old one fails must stay attached.
class SwappingApp : public testing::RecordingApp {
public:
    TerminalOutput* output = nullptr;
    bool send_channel(std::uint64_t id, std::span<const std::uint8_t> data) override {
        if (id == 1) {
            snapshot_session_output(*output, ChannelRef{2});
            return false;
        }
        return RecordingApp::send_channel(id, data);
    }
};

TEST(Flush, FailedOldChannelDoesNotDetachANewerOne) {
    SwappingApp app;
    TerminalOutput out;
    app.output = &out;
    const TerminalSink swapping = terminal_sink(app);
    snapshot_session_output(out, ChannelRef{1});
    flush_terminal_output(out, swapping, "ev", bytes("one"));
    flush_terminal_output(out, swapping, "ev", bytes("two"));
    EXPECT_EQ(app.channel_bytes(2), bytes("two"));
    EXPECT_TRUE(app.payloads("ssh:stdout:ev").empty());

    // A channel that fails on its own is detached; output then goes out as events.
    testing::RecordingApp plain;
    const TerminalSink plain_sink = terminal_sink(plain);
    snapshot_session_output(out, ChannelRef{9});
    plain.close_channel(9);
    flush_terminal_output(out, plain_sink, "ev", bytes("x"));
    flush_terminal_output(out, plain_sink, "ev", bytes("y"));
    EXPECT_EQ(plain.payloads("ssh:stdout:ev"), std::vector<std::string>{"\"y\""});
    EXPECT_EQ(copy_history(out), bytes("onetwoxy"));
}

}  // namespace
}  // namespace quillora
