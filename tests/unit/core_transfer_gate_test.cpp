#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "core/dispatcher.hpp"
#include "core/transfer_gate.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Turn = TransferGates::Turn;

struct GateTest : ::testing::Test {
    TransferGates gates;
    // Returns once the gate holds the file, running or waiting, or has answered it: on a busy
    // machine the spawned entry may reach the gate well after the call.
    std::future<Turn> enter(const std::string& gate, std::size_t width, const std::string& id, bool reopen = false) {
        const auto held = [&] { return gates.running(gate) + gates.waiting(gate); };
        const std::size_t before = held();
        auto entry = asio::co_spawn(Runtime::get().workers(), gates.enter(gate, width, id, reopen), asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (held() == before && entry.wait_for(1ms) == std::future_status::timeout &&
               std::chrono::steady_clock::now() < deadline) {}
        return entry;
    }
};

bool started(std::future<Turn>& f) { return f.wait_for(5s) == std::future_status::ready && f.get() == Turn::Go; }
bool withdrawn(std::future<Turn>& f) {
    return f.wait_for(5s) == std::future_status::ready && f.get() == Turn::Withdrawn;
}
bool still_waiting(std::future<Turn>& f) { return f.wait_for(20ms) == std::future_status::timeout; }

TEST_F(GateTest, AtMostWidthRunAndEachEndStartsTheOldestWaiter) {
    auto a = enter("g", 2, "a"), b = enter("g", 2, "b");
    ASSERT_TRUE(started(a));
    ASSERT_TRUE(started(b));
    auto c = enter("g", 2, "c");
    ASSERT_TRUE(still_waiting(c));
    auto d = enter("g", 2, "d");
    ASSERT_TRUE(still_waiting(d));
    EXPECT_EQ(gates.running("g"), 2u);
    EXPECT_EQ(gates.waiting("g"), 2u);
    // Another gate is not held up by this one.
    auto other = enter("h", 1, "x");
    EXPECT_TRUE(started(other));

    gates.leave("g");
    EXPECT_TRUE(started(c));
    EXPECT_TRUE(still_waiting(d));
    gates.leave("g");
    EXPECT_TRUE(started(d));
    gates.leave("g");
    gates.leave("g");
    // An idle gate is forgotten.
    EXPECT_EQ(gates.running("g"), 0u);
    EXPECT_EQ(gates.waiting("g"), 0u);
}

TEST_F(GateTest, WithdrawnFilesNeverStartAndFreeNoPlace) {
    auto a = enter("g", 1, "a");
    ASSERT_TRUE(started(a));
    auto b = enter("g", 1, "b");
    ASSERT_TRUE(still_waiting(b));
    auto c = enter("g", 1, "c");
    ASSERT_TRUE(still_waiting(c));
    auto d = enter("g", 1, "d");
    ASSERT_TRUE(still_waiting(d));

    EXPECT_EQ(gates.withdraw("g", std::vector<std::string>{"c", "not-here"}), 1u);
    EXPECT_TRUE(withdrawn(c));
    EXPECT_EQ(gates.withdraw("g", std::nullopt), 2u);
    EXPECT_TRUE(withdrawn(b));
    EXPECT_TRUE(withdrawn(d));
    EXPECT_EQ(gates.withdraw("g", std::nullopt), 0u);
    EXPECT_EQ(gates.running("g"), 1u);

    // Withdrawing all closed the gate: a file sent before the pause and arriving after it never starts.
    auto late = enter("g", 1, "late");
    EXPECT_TRUE(withdrawn(late));
    // A withdrawal of chosen files closes nothing.
    auto other = enter("h", 1, "x");
    ASSERT_TRUE(started(other));
    gates.withdraw("h", std::vector<std::string>{"y"});
    gates.leave("h");
    auto next = enter("h", 1, "z");
    EXPECT_TRUE(started(next));

    // Reopened, the gate lines files up again; the running file keeps its place until it ends.
    auto e = enter("g", 1, "e", true);
    ASSERT_TRUE(still_waiting(e));
    gates.leave("g");
    EXPECT_TRUE(started(e));
}

// Small files run beside the gate's places, up to kSmallFilesAtOnce in all, in the order they came.
TEST_F(GateTest, SmallFilesRunBesideThePlacesAndNonePassesTheFront) {
    constexpr std::uint64_t small = TransferGates::kSmallFile;
    constexpr std::size_t most = TransferGates::kSmallFilesAtOnce;
    struct Entered {
        TransferGates::Ticket ticket;
        std::future<Turn> turn;
    };
    auto line_up = [this](const std::string& id, std::optional<std::uint64_t> size) {
        auto ticket = gates.line_up("g", 1, id, Runtime::get().workers(), false, size);
        return Entered{ticket,
                       asio::co_spawn(Runtime::get().workers(), TransferGates::turn_of(ticket), asio::use_future)};
    };
    // A large file takes the one place; small ones start beside it until the gate holds `most`.
    auto large = line_up("large", small + 1);
    ASSERT_TRUE(started(large.turn));
    EXPECT_FALSE(large.ticket->beside());
    std::vector<Entered> beside;
    for (std::size_t i = 1; i < most; ++i) {
        beside.push_back(line_up(fmt::format("s{}", i), i % 2 ? small : 0));
        ASSERT_TRUE(started(beside.back().turn)) << i;
        EXPECT_TRUE(beside.back().ticket->beside());
    }
    EXPECT_EQ(gates.running("g"), most);
    auto over = line_up("over", 1);
    ASSERT_TRUE(still_waiting(over.turn));
    // A file of no known size is no small one: it waits for the place, and the small file behind
    // it waits behind it, though a place beside comes free first.
    auto unsized = line_up("unsized", std::nullopt);
    auto behind = line_up("behind", 1);
    gates.leave("g", beside[0].ticket);
    ASSERT_TRUE(started(over.turn));
    EXPECT_TRUE(over.ticket->beside());
    gates.leave("g", beside[1].ticket);
    EXPECT_TRUE(still_waiting(unsized.turn));
    EXPECT_TRUE(still_waiting(behind.turn));
    EXPECT_EQ(gates.waiting("g"), 2u);
    // The place goes to the front; the one beside that stood free goes to the small file behind it.
    gates.leave("g", large.ticket);
    ASSERT_TRUE(started(unsized.turn));
    EXPECT_FALSE(unsized.ticket->beside());
    ASSERT_TRUE(started(behind.turn));
    EXPECT_TRUE(behind.ticket->beside());
    // A gate as wide as `most` or wider lets no more than its width run, small files or not.
    auto wide = [this](const std::string& id) {
        return asio::co_spawn(Runtime::get().workers(),
                              TransferGates::turn_of(gates.line_up("w", most, id, Runtime::get().workers(), false, 1)),
                              asio::use_future);
    };
    std::vector<std::future<Turn>> running;
    for (std::size_t i = 0; i < most; ++i) {
        running.push_back(wide(fmt::format("w{}", i)));
        ASSERT_TRUE(started(running.back()));
    }
    auto last = wide("last");
    EXPECT_TRUE(still_waiting(last));
    gates.leave("w");
    EXPECT_TRUE(started(last));
}

struct GateCommandTest : ::testing::Test {
    AppState state;
    testing::RecordingApp app;
    CommandReply call(std::string_view name, std::string_view args) { return invoke(state, app, name, args); }
};

TEST_F(GateCommandTest, OnlyTheFileCommandsPassAndEachFileEndsWithItsOwnAnswer) {
    struct Case {
        const char* args;
        std::string error;
    } refused[] = {
        {R"({"gate":"g","width":3,"command":"sftp_delete_remote","files":[{"transferId":"t"}]})",
         "Command 'sftp_delete_remote' cannot wait at a transfer gate"},
        {R"({"gate":"g","width":3,"command":"sftp_upload","files":[{"transferId":"t"},{"sessionId":"s"}]})",
         "A gated transfer needs its transferId"},
        {R"({"gate":"g","width":3,"command":"sftp_upload","files":[]})", "A gated call needs a list of files"},
    };
    for (const auto& c : refused) {
        CommandReply reply = call("transfer_gate_run", c.args);
        EXPECT_FALSE(reply.ok) << c.args;
        EXPECT_EQ(reply.error, c.error) << c.args;
    }
    EXPECT_TRUE(app.events().empty()) << "a refused call starts none of its files";

    // One place, three files: each starts after the one before has ended, and each ends with the
    // file command's own answer (its argument check, the missing session).
    CommandReply reply = call("transfer_gate_run", R"({"gate":"g","width":1,"command":"sftp_upload","files":[
        {"transferId":"t1","sessionId":"gone"},
        {"transferId":"t2","sessionId":"gone","localPath":"/x","remotePath":"/y"},
        {"transferId":"t3","sessionId":"gone","localPath":"/x","remotePath":"/z"}]})");
    ASSERT_TRUE(reply.ok) << reply.error;
    const std::string missing_path =
        "invalid args `localPath` for command `sftp_upload`: command sftp_upload missing required key localPath";
    auto done = [](const char* id, const std::string& error) {
        return fmt::format(R"({{"gate":"g","transfer_id":"{}","error":{},"withdrawn":false}})", id,
                           json::serialize(json::string(error)));
    };
    EXPECT_EQ(reply.json, "[" + done("t1", missing_path) + "," + done("t2", "Session 'gone' not found") + "," +
                              done("t3", "Session 'gone' not found") + "]");
    std::vector<std::string> seen;
    for (const auto& e : app.events()) seen.push_back(e.event + " " + e.payload_json);
    const auto started = [](const char* id) {
        return fmt::format(R"(sftp:gate:started {{"gate":"g","transfer_id":"{}"}})", id);
    };
    EXPECT_EQ(seen,
              (std::vector<std::string>{started("t1"), "sftp:gate:done " + done("t1", missing_path), started("t2"),
                                        "sftp:gate:done " + done("t2", "Session 'gone' not found"), started("t3"),
                                        "sftp:gate:done " + done("t3", "Session 'gone' not found")}));
    // The places were given back: nothing waits, and withdrawing finds nothing.
    CommandReply withdrawn = call("transfer_gate_withdraw", R"({"gate":"g"})");
    ASSERT_TRUE(withdrawn.ok) << withdrawn.error;
    EXPECT_EQ(withdrawn.json, "0");
}

}  // namespace
}  // namespace quillora
