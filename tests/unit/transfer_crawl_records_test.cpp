// The crawl records, the two throttles, and the path rules every crawl shares.
#include <gtest/gtest.h>

#include "commands/sinks.hpp"
#include "core/crawl_paths.hpp"
#include "core/crawl_records.hpp"
#include "local/crawl.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;

// A clock that moves only when a test adds to t, so the time limits can be hit to the millisecond.
// The function from fn() holds a pointer to this object, so the FakeClock must stay in place and
// outlive the marks that use it.
struct FakeClock {
    std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
    CrawlMarks::Clock fn() {
        return [this] { return t; };
    }
};

// Returns the array by value because the parsed document is a temporary that is gone after this
// statement.
json::array batch_files(const std::string& payload) { return json::parse(payload).at("files").as_array(); }

// File i carries i as its name and its size, so a test can tell from a batch entry which position
// in the list it came from.
std::vector<DownloadCrawlFile> files(std::size_t n) {
    std::vector<DownloadCrawlFile> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"/r/" + std::to_string(i), "l", std::to_string(i), i});
    return out;
}

// The records are compared as text, not as parsed JSON, so a changed key order or added spacing
// fails too. Empty lists must still be written as [], and a batch's totals are independent of how
// many files it carries.
TEST(CrawlRecords, KeysComeInTheirOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {to_json(CrawlProgress{"upload", 1, 2}), R"({"scan_type":"upload","files":1,"directories":2})"},
        {to_json(UploadCrawlFile{"/l/a", "/r/a", "a", 3, 1700000000}),
         R"({"local_path":"/l/a","remote_path":"/r/a","file_name":"a","size":3,"modified":1700000000})"},
        {to_json(DownloadCrawlFile{"/r/a", "/l/a", "a", 3}),
         R"({"remote_path":"/r/a","local_path":"/l/a","file_name":"a","size":3})"},
        {to_json(CrawlDirectory{"/r/d", "/l/d", "d"}), R"({"remote_path":"/r/d","local_path":"/l/d","dir_name":"d"})"},
        {to_json(UploadCrawlDirectory{"/l/d", "/r/d", "d"}),
         R"({"local_path":"/l/d","remote_path":"/r/d","dir_name":"d"})"},
        {to_json(IgnoredCrawlItem{"/l/n", "/r/n", "n", true, "N*"}),
         R"({"local_path":"/l/n","remote_path":"/r/n","item_name":"n","is_dir":true,"matched_pattern":"N*"})"},
        {to_json(RemoteCrawlBatch{"c", {}, 4, 5}),
         R"({"crawl_id":"c","files":[],"total_files":4,"total_directories":5})"},
        {to_json(LocalCrawlBatch{"c", {}, 4, 5}),
         R"({"crawl_id":"c","files":[],"total_files":4,"total_directories":5})"},
        {to_json(LocalCrawlResult{}), R"({"files":[],"directories":[],"ignored":[]})"},
        {to_json(RemoteCrawlResult{}), R"({"files":[],"directories":[],"unread_directories":[]})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// Each flush is given the whole list found so far, and the marks remember how much of it went out.
// A batch therefore holds only the files past that point, while its totals describe the whole
// crawl.
TEST(CrawlBatching, HoldsBackUntilThirtyOrFortyMilliseconds) {
    RecordingApp app;
    const CrawlSink sink = crawl_sink(app);
    FakeClock clock;
    auto marks = CrawlMarks::start(clock.fn());
    const std::optional<std::string> id = "crawl-1";
    auto found = files(45);
    // The clock stands still here, so only the count could release a batch, and 29 is one short.
    for (std::size_t n = 1; n <= 29; ++n) {
        std::vector<DownloadCrawlFile> so_far(found.begin(), found.begin() + n);
        flush_remote_batch(sink, id, so_far, 2, marks, false);
    }
    EXPECT_TRUE(app.payloads(kRemoteBatchEvent).empty());
    std::vector<DownloadCrawlFile> thirty(found.begin(), found.begin() + 30);
    flush_remote_batch(sink, id, thirty, 2, marks, false);
    auto sent = app.payloads(kRemoteBatchEvent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(batch_files(sent[0]).size(), 30u);
    EXPECT_EQ(json::parse(sent[0]).at("total_directories"), 2);

    // One more file waits until 40 ms have passed, then goes alone.
    std::vector<DownloadCrawlFile> more(found.begin(), found.begin() + 31);
    // At 39 ms with a single file waiting, neither limit is met; the 1 ms added below reaches 40
    // exactly, which is enough.
    clock.t += 39ms;
    flush_remote_batch(sink, id, more, 2, marks, false);
    EXPECT_EQ(app.payloads(kRemoteBatchEvent).size(), 1u);
    clock.t += 1ms;
    flush_remote_batch(sink, id, more, 2, marks, false);
    sent = app.payloads(kRemoteBatchEvent);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(batch_files(sent[1]).size(), 1u);
    // Names count from 0, so "30" is the 31st file: the batch starts right after the 30 already
    // sent.
    EXPECT_EQ(batch_files(sent[1])[0].at("file_name"), "30");
    // The total is 31 although this batch carries one file.
    EXPECT_EQ(json::parse(sent[1]).at("total_files"), 31);

    // Forced: what waits goes at once; with nothing new, nothing is sent.
    flush_remote_batch(sink, id, found, 3, marks, true);
    flush_remote_batch(sink, id, found, 3, marks, true);
    sent = app.payloads(kRemoteBatchEvent);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(batch_files(sent[2]).size(), 14u);
}

TEST(CrawlBatching, NoCrawlIdNoBatch) {
    RecordingApp app;
    const CrawlSink sink = crawl_sink(app);
    // The real clock will do here, as 75 files pass the count limit however little time has gone
    // by.
    auto marks = CrawlMarks::start();
    std::vector<UploadCrawlFile> found(75);
    flush_local_batch(sink, std::nullopt, found, 0, marks, false);
    flush_local_batch(sink, std::nullopt, found, 0, marks, true);
    EXPECT_TRUE(app.events().empty());
    // Without an id the mark must not move. If it did, these files would count as sent and be
    // missing from a later batch.
    EXPECT_EQ(marks.batch_sent, 0u);

    // With an id the same list goes out in full: 30 is the count that triggers a batch, not a cap
    // on its size.
    flush_local_batch(sink, "c", found, 0, marks, false);
    ASSERT_EQ(app.payloads(kLocalBatchEvent).size(), 1u);
    EXPECT_EQ(batch_files(app.payloads(kLocalBatchEvent)[0]).size(), 75u);
}

// Files and directories are added together for the count limit, and a report is also due once 35
// ms have passed since the last one.
TEST(CrawlProgressRule, TwentyEntriesOrThirtyFiveMilliseconds) {
    RecordingApp app;
    const CrawlSink sink = crawl_sink(app);
    FakeClock clock;
    auto marks = CrawlMarks::start(clock.fn());
    for (std::uint64_t found = 1; found <= 19; ++found) report_crawl_progress(sink, kScanDownload, found, 0, marks);
    EXPECT_TRUE(app.payloads(kCrawlProgressEvent).empty());
    // 15 files and 5 directories make 20 entries, though neither number reaches the limit alone.
    report_crawl_progress(sink, kScanDownload, 15, 5, marks);
    ASSERT_EQ(app.payloads(kCrawlProgressEvent).size(), 1u);
    EXPECT_EQ(app.payloads(kCrawlProgressEvent)[0], R"({"scan_type":"download","files":15,"directories":5})");

    clock.t += 34ms;
    // Only one entry has been added since the last report (21 against 20), so from here on time
    // alone decides: 34 ms is too soon, 35 ms is enough.
    report_crawl_progress(sink, kScanDownload, 16, 5, marks);
    EXPECT_EQ(app.payloads(kCrawlProgressEvent).size(), 1u);
    clock.t += 1ms;
    report_crawl_progress(sink, kScanDownload, 16, 5, marks);
    EXPECT_EQ(app.payloads(kCrawlProgressEvent).size(), 2u);
}

// A listed name must be a single path component. Both kinds of slash are refused wherever they
// stand, as are a NUL, the empty name and the exact names "." and "..", while "..." is an ordinary
// name. The NUL case gives its length because a plain literal would be cut to "a".
TEST(CrawlNames, OneRuleForListedNames) {
    const std::pair<std::string_view, bool> cases[] = {
        {"a.txt", true},
        {".bashrc", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"a\\b", false},
        {"..\\..\\x", false},
        {std::string_view("a\0b", 3), false},
    };
    for (auto [name, ok] : cases) EXPECT_EQ(is_joinable_name(name), ok) << name;
}

// Here true is the answer that rules a name out, the reverse of is_joinable_name. The name is
// split at backslashes, and one part equal to "." or ".." is enough: "x\." gives "x" and ".",
// whereas "..a" and "a\b" have no such part.
TEST(CrawlNames, BackslashDotComponentsOfLocalNames) {
    const std::pair<std::string_view, bool> cases[] = {
        {"a\\b", false}, {"a.b", false},  {"..a", false},     {"a\\", false}, {"..", true},
        {".", true},     {"..\\x", true}, {"a\\..\\b", true}, {"x\\.", true}, {"\\..", true},
    };
    for (auto [name, dots] : cases) EXPECT_EQ(forms_dot_component(name), dots) << name;
}

// Every part of the relative path has to be a usable name, or there is no result at all. "a//b"
// fails on its empty middle part, and ".." is refused rather than resolved. A slash at the end of
// the root is not doubled.
TEST(CrawlNames, JoinsStayUnderTheRoot) {
    const std::tuple<std::string_view, std::string_view, std::optional<std::string>> cases[] = {
        {"D:/dl/app", "a/b.txt", "D:/dl/app/a/b.txt"},
        {"/dl/app/", "b", "/dl/app/b"},
        {"app", "b", "app/b"},
        {"/dl", "../x", std::nullopt},
        {"/dl", "a/../../x", std::nullopt},
        {"/dl", "a//b", std::nullopt},
        {"/dl", "a\\..\\b", std::nullopt},
        {"/dl", "", std::nullopt},
    };
    for (const auto& [root, relative, joined] : cases) EXPECT_EQ(join_under_root(root, relative), joined) << relative;
}

// Outer spaces go first, then backslashes count as slashes and trailing slashes are dropped: "
// /home/me/dl// " becomes "/home/me/dl". A blank target leaves no folder, so the file name stands
// alone as a relative path.
TEST(CrawlTargets, DownloadTargetAndTopLevelPaths) {
    const std::tuple<std::string_view, std::string_view> cases[] = {
        {"C:\\Users\\me\\Downloads\\", "C:/Users/me/Downloads/a.txt"},
        {"/home/me/dl", "/home/me/dl/a.txt"},
        {" /home/me/dl// ", "/home/me/dl/a.txt"},
        {"/", "/a.txt"},
        {"", "a.txt"},
        {"   ", "a.txt"},
        {"//", "a.txt"},  // only an exact "/" names the root
    };
    for (const auto& [target, local] : cases)
        EXPECT_EQ(top_level_local_path(download_target(target), "a.txt"), local) << target;
}

// An empty base has two meanings, and is_root tells them apart: the root was named, or the text
// was blank. Unlike in a download target, "//" does count as the root here, and so does a lone
// backslash.
TEST(CrawlTargets, UploadTargetNamesTheRootOrAFolder) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"/srv/www/", "/srv/www", false},
        {"/", "", true},
        {"//", "", true},
        {"\\", "", true},
        {"", "", false},
        {"  ", "", false},
        {" \\srv\\www\\ ", "/srv/www", false},
        {"rel/dir", "rel/dir", false},
    };
    for (const auto& [text, base, root] : cases) {
        auto target = local::upload_target(text);
        EXPECT_EQ(target.base, base) << text;
        EXPECT_EQ(target.is_root, root) << text;
    }
}

}  // namespace
}  // namespace quillora
