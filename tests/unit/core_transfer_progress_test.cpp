/*
 * Checks the progress record of a transfer, and when its events go out and with what counts. The
 * reporter tests build a reporter over a RecordingApp and a FakeClock moved by hand, drive it from
 * start to the step under test, and read the recorded payloads back as JSON. No real time enters
 * the results, so throttling and speeds come out exact. App and clock are declared before the
 * reporter and so outlive it.
 */
#include "core/transfer_progress.hpp"

#include <gtest/gtest.h>

#include "support/recording_app.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;

struct FakeClock {
    std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
    ProgressReporter::Clock fn() {
        // The function points back at this object, so the clock must stay where it is for as long
        // as the reporter may call it.
        return [this] { return t; };
    }
};

json::object parse(const std::string& s) { return json::parse(s).as_object(); }

// The id t1 fixes the event name under which the tests look up the payloads.
ProgressReporter make(RecordingApp& app, FakeClock& clock, std::uint64_t total,
                      ProgressReporter::UnknownTotal unknown = ProgressReporter::UnknownTotal::AsZero) {
    return ProgressReporter(app, {"t1", "a.bin", kDirectionDownload, total, unknown, clock.fn()});
}

// Compares the text, not a parsed object: key order counts, and error is written as null rather
// than left out.
TEST(TransferProgress, RecordKeepsKeyOrderAndNullError) {
    TransferProgress p{"id", "f", "upload", 1, 2, 3, false, std::nullopt};
    EXPECT_EQ(to_json(p), R"({"transfer_id":"id","file_name":"f","direction":"upload","bytes_transferred":1,)"
                          R"("total_bytes":2,"speed_bytes_per_sec":3,"is_complete":false,"error":null})");
    EXPECT_EQ(progress_event_name("x-1"), "sftp:progress:x-1");
}

// Trailing separators and a last single dot are dropped before the name is taken. When nothing is
// left, or the name is two dots, the answer is "file".
TEST(TransferProgress, FileNameIsLastComponent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/srv/a.txt", "a.txt"}, {"a.txt", "a.txt"}, {"/srv/dir/", "dir"}, {"/srv/dir/.", "dir"},
        {"/", "file"},           {"", "file"},       {"/srv/..", "file"},  {"//x//", "x"},
    };
    for (auto [path, name] : cases) EXPECT_EQ(transfer_file_name(path), name) << path;
    EXPECT_EQ(transfer_file_name("C:\\dir\\a.txt", "/\\"), "a.txt");
    EXPECT_EQ(transfer_file_name("/srv\\..", "/\\"), "file");
}

// 1000 bytes in 3 s are 333.3 a second, cut to 333. No elapsed time gives 0 instead of a division
// by zero, and a rate beyond 64 bits stays at UINT64_MAX.
TEST(TransferProgress, SpeedTruncatesAndGuardsZeroTime) {
    EXPECT_EQ(transfer_speed(1000, 0ns), 0u);
    EXPECT_EQ(transfer_speed(1000, 3s), 333u);
    EXPECT_EQ(transfer_speed(1, 2s), 0u);
    EXPECT_EQ(transfer_speed(UINT64_MAX, 1ns), UINT64_MAX);
}

TEST(TransferProgress, FirstEventOnlyAboveThreshold) {
    // A total of 131,072 bytes still sends nothing at the start; one byte more sends an event with
    // a count of 0.
    for (auto [total, expect] : {std::pair{131'072ull, 0u}, std::pair{131'073ull, 1u}}) {
        RecordingApp app;
        FakeClock clock;
        auto r = make(app, clock, total);
        r.start();
        ASSERT_EQ(app.payloads("sftp:progress:t1").size(), expect) << total;
        if (expect) {
            EXPECT_EQ(parse(app.payloads("sftp:progress:t1")[0])["bytes_transferred"], 0);
        }
    }
}

TEST(TransferProgress, ThrottlesToOneEventPer100ms) {
    RecordingApp app;
    FakeClock clock;
    auto r = make(app, clock, 10'000'000);
    r.start(1000);  // resumed prefix
    // After the event at 120 ms the next three steps come at most 90 ms later, the one at 240 ms
    // is due, and the last, at 300 ms, is only 60 ms after that.
    for (int i = 0; i < 10; ++i) {
        clock.t += 30ms;
        r.advance(100'000);
    }
    r.complete();
    r.complete();  // a second last event is never sent
    const auto events = app.payloads("sftp:progress:t1");
    // first, at 120 ms and 240 ms (every fourth chunk), last
    ASSERT_EQ(events.size(), 4u);
    auto second = parse(events[1]);
    // 1,000 resumed bytes plus four chunks of 100,000. The prefix counts here but not in the
    // speed.
    EXPECT_EQ(second["bytes_transferred"], 401'000);
    // 400,000 bytes moved by this call in 120 ms
    EXPECT_EQ(second["speed_bytes_per_sec"], 3'333'333);
    auto last = parse(events.back());
    EXPECT_EQ(last["is_complete"], true);
    EXPECT_EQ(last["bytes_transferred"], 1'001'000);
    // The last event gives the bytes counted as the total, not the 10,000,000 announced.
    EXPECT_EQ(last["total_bytes"], 1'001'000);
    EXPECT_EQ(last["speed_bytes_per_sec"], 0);
}

// The clock stands still and the totals are far below the threshold of the first event, so start
// and advance send nothing and the single event comes from finish.
TEST(TransferProgress, LastEventsCarryTheirCounts) {
    struct Case {
        const char* name;
        ProgressReporter::UnknownTotal unknown;
        std::uint64_t total;
        void (*finish)(ProgressReporter&);
        std::uint64_t bytes, reported_total;
        const char* error;
    };
    const Case cases[] = {
        {"cancel", ProgressReporter::UnknownTotal::AsZero, 900, [](ProgressReporter& r) { r.cancelled(); }, 300, 900,
         "Transfer cancelled by user"},
        {"cancel unknown total", ProgressReporter::UnknownTotal::AsBytesSoFar, 0,
         [](ProgressReporter& r) { r.cancelled(); }, 300, 300, "Transfer cancelled by user"},
        {"failure", ProgressReporter::UnknownTotal::AsZero, 900, [](ProgressReporter& r) { r.failed("boom"); }, 300,
         900, "boom"},
        {"skip", ProgressReporter::UnknownTotal::AsZero, 900, [](ProgressReporter& r) { r.skipped(900); }, 900, 900,
         "Skipped (file exists)"},
        // an upload whose file grew meanwhile shows both counts
        {"success of the known total", ProgressReporter::UnknownTotal::AsZero, 200,
         [](ProgressReporter& r) { r.complete_of_total(); }, 300, 200, nullptr},
    };
    for (const auto& c : cases) {
        RecordingApp app;
        FakeClock clock;
        auto r = make(app, clock, c.total, c.unknown);
        r.start();
        r.advance(300);
        c.finish(r);
        const auto events = app.payloads("sftp:progress:t1");
        ASSERT_EQ(events.size(), 1u) << c.name;
        auto last = parse(events[0]);
        EXPECT_EQ(last["is_complete"], true) << c.name;
        EXPECT_EQ(last["bytes_transferred"], c.bytes) << c.name;
        EXPECT_EQ(last["total_bytes"], c.reported_total) << c.name;
        if (c.error)
            EXPECT_EQ(last["error"], c.error) << c.name;
        else
            EXPECT_TRUE(last["error"].is_null()) << c.name;
    }
}

// A total of 0 sends nothing at the start, so the one event comes from advance.
TEST(TransferProgress, UnknownTotalFollowsBytesOnlyWhenAsked) {
    for (auto unknown : {ProgressReporter::UnknownTotal::AsZero, ProgressReporter::UnknownTotal::AsBytesSoFar}) {
        RecordingApp app;
        FakeClock clock;
        auto r = make(app, clock, 0, unknown);
        r.start();
        clock.t += 100ms;  // exactly 100 ms is due
        r.advance(5000);
        const auto events = app.payloads("sftp:progress:t1");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(parse(events[0])["total_bytes"], unknown == ProgressReporter::UnknownTotal::AsZero ? 0 : 5000);
    }
}

}  // namespace
}  // namespace quillora
