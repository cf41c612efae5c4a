// sftp_crawl_local_paths on a fixture tree: remote paths under the target, ignore rules, links,
// names with "\", batches and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "commands/sinks.hpp"
#include "core/crawl_records.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

// Raises cancel-all once at the first batch, then resets at once as the interface does later:
// the running crawl keeps the flag it took.
class CancellingApp : public RecordingApp {
public:
    explicit CancellingApp(AppState& state) : state_(state) {}
    void emit_json(std::string_view event, std::string payload) override {
        // Recorded before the cancel is raised, so the batch that triggers it counts among the
        // payloads: it is the one batch the cancel test expects.
        RecordingApp::emit_json(event, std::move(payload));
        if (event == kLocalBatchEvent && !done_) {
            done_ = true;
            state_.raise_cancel_all();
            // Both calls run inside emit_json, before control returns to the crawl, so a crawl
            // that asked the state again afterwards would find the cancel already withdrawn.
            state_.reset_cancellations();
        }
    }

private:
    AppState& state_;
    bool done_ = false;
};

// Each test gets a fresh tree, state and recording app. The tree starts with two folders, proj and
// proj/src, and two files, a.c of 6 bytes and readme.md of 5. The counts and sizes the tests
// expect build on that, so a change in SetUp moves them.
class LocalCrawl : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quillora-local-crawl-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed skips TearDown, and process ids come round again, so leftovers go
        // first.
        fs::remove_all(root_);
        fs::create_directories(root_ / "proj/src");
        write("proj/src/a.c", "int a;");
        write("proj/readme.md", "hello");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The parent folder must exist already: ofstream does not complain by itself when it cannot
    // open, and the test would then miss a file.
    void write(const std::string& relative, std::string_view content) {
        std::ofstream(root_ / relative, std::ios::binary) << content;
    }

    // Runs the command through invoke with JSON arguments and parses its JSON reply. Arguments
    // left at nullopt are absent from the object, not null. A failed crawl fails the test unless
    // the caller passes error; either way an empty object comes back, on which at("files") throws.
    json::object crawl(AppHandle& app, json::array paths, std::string_view target,
                       std::optional<json::array> patterns = std::nullopt,
                       std::optional<std::string> crawl_id = std::nullopt, std::string* error = nullptr) {
        json::object args{{"paths", std::move(paths)}, {"targetRemoteDir", target}};
        if (patterns) args["ignorePatterns"] = *patterns;
        if (crawl_id) args["crawlId"] = *crawl_id;
        auto reply = invoke(state_, app, "sftp_crawl_local_paths", json::serialize(args));
        if (error) *error = reply.error;
        if (!reply.ok) {
            EXPECT_TRUE(error) << reply.error;
            return {};
        }
        return json::parse(reply.json).as_object();
    }
    json::object crawl(json::array paths, std::string_view target, std::optional<json::array> patterns = std::nullopt) {
        return crawl(app_, std::move(paths), target, std::move(patterns));
    }
    std::string p(const std::string& relative) const { return (root_ / relative).string(); }
    // The modification time of the item itself (a link, not its target), in whole seconds.
    void set_modified(const std::string& relative, std::int64_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << relative;
    }

    // A set drops order and duplicates, so a file listed twice shows only in the size of the
    // array.
    static std::set<std::string> values(const json::object& result, std::string_view list, std::string_view key) {
        std::set<std::string> out;
        for (const auto& item : result.at(list).as_array()) out.insert(std::string(item.at(key).as_string()));
        return out;
    }

    fs::path root_;
    AppState state_;
    RecordingApp app_;
};

TEST_F(LocalCrawl, RemotePathsFollowTheTarget) {
    const std::tuple<std::string_view, std::string_view> cases[] = {
        {"/srv/www/", "/srv/www/proj"},
        {"/", "/proj"},
        {"//", "/proj"},
        {"\\", "/proj"},
        {"", "proj"},
        {"  ", "proj"},
        {" \\srv\\www\\ ", "/srv/www/proj"},
    };
    for (const auto& [target, folder] : cases) {
        auto result = crawl({p("proj")}, target);
        const auto& dirs = result.at("directories").as_array();
        ASSERT_EQ(dirs.size(), 2u) << target;
        // The selected folder comes before the folder inside it, so proj is first and src second.
        EXPECT_EQ(dirs[0].at("remote_path").as_string(), folder) << target;
        EXPECT_EQ(dirs[0].at("local_path").as_string(), p("proj"));
        EXPECT_EQ(dirs[0].at("dir_name"), "proj");
        EXPECT_EQ(values(result, "files", "remote_path"),
                  (std::set<std::string>{std::string(folder) + "/src/a.c", std::string(folder) + "/readme.md"}))
            << target;
    }
    set_modified("proj/src/a.c", 1'600'000'000);
    auto result = crawl({p("proj/src/a.c")}, "/srv/www/");
    ASSERT_EQ(result.at("files").as_array().size(), 1u);
    // Compares the complete object, so a key added to the file record fails here too. A file
    // selected by itself lands right under the target, without its local folders.
    EXPECT_EQ(result.at("files").as_array()[0].as_object(), (json::object{{"local_path", p("proj/src/a.c")},
                                                                          {"remote_path", "/srv/www/a.c"},
                                                                          {"file_name", "a.c"},
                                                                          {"size", 6},
                                                                          {"modified", 1'600'000'000}}));
    EXPECT_TRUE(result.at("directories").as_array().empty());
}

// readme.md is reached twice, inside proj and as a selection of its own, and the rules must catch
// it both times. "README.MD" matches it in spite of the case, and matched_pattern gives the
// pattern as the caller spelled it.
TEST_F(LocalCrawl, IgnoredItemsAreListedAndNotWalked) {
    fs::create_directories(root_ / "proj/node_modules/dep");
    write("proj/node_modules/dep/index.js", "x");
    write("proj/src/b.log", "x");
    auto result = crawl({p("proj"), p("proj/readme.md")}, "/r", json::array{"node_modules", "*.log", "README.MD"});
    EXPECT_EQ(values(result, "files", "file_name"), std::set<std::string>{"a.c"});
    // Neither node_modules nor dep is among the folders: the ignored folder gets one entry in the
    // ignored list, which stands for all it holds.
    EXPECT_EQ(values(result, "directories", "dir_name"), (std::set<std::string>{"proj", "src"}));
    std::set<std::tuple<std::string, bool, std::string>> ignored;
    for (const auto& item : result.at("ignored").as_array())
        ignored.insert({std::string(item.at("remote_path").as_string()), item.at("is_dir").as_bool(),
                        std::string(item.at("matched_pattern").as_string())});
    EXPECT_EQ(ignored,
              (std::set<std::tuple<std::string, bool, std::string>>{{"/r/proj/node_modules", true, "node_modules"},
                                                                    {"/r/proj/src/b.log", false, "*.log"},
                                                                    {"/r/proj/readme.md", false, "README.MD"},
                                                                    {"/r/readme.md", false, "README.MD"}}));
}

TEST_F(LocalCrawl, LinksToFoldersAreSkippedLinksToFilesAreSized) {
    fs::create_directory_symlink(root_ / "proj/src", root_ / "proj/src-link");
    fs::create_symlink(root_ / "proj/readme.md", root_ / "proj/readme-link");
    // The target does not exist: the link must show up neither among the files nor among the
    // folders, and must not fail the crawl.
    fs::create_symlink(root_ / "nowhere", root_ / "proj/broken");
    auto result = crawl({p("proj"), p("proj/src-link"), p("proj/readme-link")}, "/r");
    std::set<std::pair<std::string, std::int64_t>> sized;
    for (const auto& f : result.at("files").as_array())
        sized.insert({std::string(f.at("remote_path").as_string()), f.at("size").as_int64()});
    // readme-link has the 5 bytes of readme.md, not the length of the path it stores.
    EXPECT_EQ(
        sized,
        (std::set<std::pair<std::string, std::int64_t>>{
            {"/r/proj/src/a.c", 6}, {"/r/proj/readme.md", 5}, {"/r/proj/readme-link", 5}, {"/r/readme-link", 5}}));
    EXPECT_EQ(values(result, "directories", "remote_path"), (std::set<std::string>{"/r/proj", "/r/proj/src"}));
}

// The conflict question compares dates: every found file carries its own, a link its target's.
TEST_F(LocalCrawl, FilesCarryTheirModificationTime) {
    fs::create_symlink(root_ / "proj/readme.md", root_ / "proj/readme-link");
    set_modified("proj/src/a.c", 1'600'000'000);
    set_modified("proj/readme.md", 1'700'000'000);
    // This date is in none of the expected records: a crawl that read the link itself instead of
    // its target would bring it up.
    set_modified("proj/readme-link", 1'500'000'000);
    auto result = crawl({p("proj"), p("proj/readme-link"), p("proj/src/a.c")}, "/r");
    std::set<std::pair<std::string, std::int64_t>> dated;
    for (const auto& f : result.at("files").as_array())
        dated.insert({std::string(f.at("remote_path").as_string()), f.at("modified").as_int64()});
    EXPECT_EQ(dated, (std::set<std::pair<std::string, std::int64_t>>{{"/r/proj/src/a.c", 1'600'000'000},
                                                                     {"/r/proj/readme.md", 1'700'000'000},
                                                                     {"/r/proj/readme-link", 1'700'000'000},
                                                                     {"/r/readme-link", 1'700'000'000},
                                                                     {"/r/a.c", 1'600'000'000}}));
}

// On POSIX "\" is an ordinary character in a name, so a\b keeps its name on the remote side. A
// name that would hold ".." once "\" is read as a separator, as in src\..\x, is skipped with a
// warning.
TEST_F(LocalCrawl, BackslashIsANameCharacterButNeverADotComponent) {
    const fs::path logs = root_ / "logs";
    // The log folder stands beside proj, not in it, so the crawl does not pick up its own log.
    ASSERT_TRUE(init_logging({.log_dir = logs, .console = stderr}));
    write("proj/a\\b", "ab");
    write("proj/..\\escape", "x");
    write("proj/src\\..\\x", "x");
    auto result = crawl({p("proj"), p("proj/..\\escape")}, "/r");
    EXPECT_EQ(values(result, "files", "remote_path"),
              (std::set<std::string>{"/r/proj/src/a.c", "/r/proj/readme.md", "/r/proj/a\\b"}));
    EXPECT_EQ(values(result, "files", "local_path").count(p("proj/a\\b")), 1u);

    // Logging ends before the file is read, so that the warnings are counted in a finished log.
    shutdown_logging();
    std::ifstream log(logs / "quillora.log");
    std::size_t warned = 0;
    for (std::string line; std::getline(log, line);)
        warned += line.find("[WARN] Skipped an entry of") != std::string::npos;
    // Two come from the walk of proj, for "..\escape" and "src\..\x", and one more for "..\escape"
    // selected by itself.
    EXPECT_EQ(warned, 3u);
}

TEST_F(LocalCrawl, BatchesAddUpAndNoCrawlIdSendsNone) {
    // These 75 files and the two of the fixture make the 77 expected below.
    for (int i = 0; i < 75; ++i) write("proj/src/f" + std::to_string(i), "x");
    auto without = crawl({p("proj")}, "/r");
    EXPECT_EQ(without.at("files").as_array().size(), 77u);
    EXPECT_TRUE(app_.payloads(kLocalBatchEvent).empty());
    const auto progress = app_.payloads(kCrawlProgressEvent);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), R"({"scan_type":"upload","files":0,"directories":0})");
    EXPECT_EQ(progress.back(), R"({"scan_type":"upload","files":77,"directories":2})");

    auto with = crawl(app_, {p("proj")}, "/r", std::nullopt, "c-1");
    std::set<std::string> batched;
    std::int64_t last_total = 0;
    for (const auto& payload : app_.payloads(kLocalBatchEvent)) {
        auto batch = json::parse(payload).as_object();
        EXPECT_EQ(batch.at("crawl_id"), "c-1");
        // insert().second is false for a path seen before, so this fails when two batches carry
        // the same file.
        for (const auto& f : batch.at("files").as_array())
            EXPECT_TRUE(batched.insert(std::string(f.at("remote_path").as_string())).second);
        // total_files runs on from batch to batch, so the last one must equal the full count.
        last_total = batch.at("total_files").as_int64();
    }
    EXPECT_EQ(batched, values(with, "files", "remote_path"));
    EXPECT_EQ(last_total, 77);
}

TEST_F(LocalCrawl, EmptySelectionAnswersEmptyLists) {
    auto result = crawl(json::array{}, "/r");
    // Compared as text: the three lists must be there and empty, not null or left out, and in this
    // order.
    EXPECT_EQ(json::serialize(result), R"({"files":[],"directories":[],"ignored":[]})");
    // With nothing to walk the opening and the closing report are the same, but both still go out.
    EXPECT_EQ(app_.payloads(kCrawlProgressEvent),
              (std::vector<std::string>(2, R"({"scan_type":"upload","files":0,"directories":0})")));
}

TEST_F(LocalCrawl, CancelAllStopsTheWalkEvenAfterAReset) {
    for (int i = 0; i < 100; ++i) write("proj/src/f" + std::to_string(i), "x");
    CancellingApp app(state_);
    std::string error;
    crawl(app, {p("proj")}, "/r", std::nullopt, "c-2", &error);
    EXPECT_EQ(error, "Upload crawl cancelled by user");
    EXPECT_EQ(app.payloads(kLocalBatchEvent).size(), 1u);  // no forced batch after the cancel

    // A crawl started after the reset is not affected.
    auto again = crawl({p("proj")}, "/r");
    EXPECT_EQ(again.at("files").as_array().size(), 102u);
}

}  // namespace
}  // namespace quillora
