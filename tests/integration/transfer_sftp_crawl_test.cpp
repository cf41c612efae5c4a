// sftp_crawl_remote_paths over SFTP against the peers' sshd: the plan of a tree, ignore rules,
// links, unreadable folders, batches, cancellation and hostile names.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "commands/sinks.hpp"
#include "core/crawl_records.hpp"
#include "sftp/crawl.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;

// Raises cancel-all at the first batch and resets at once: the running crawl keeps its flag.
class CancellingApp : public quillora::testing::RecordingApp {
public:
    explicit CancellingApp(AppState& state) : state_(state) {}
    // The event is recorded before the cancel is raised, so the batch that triggers the cancel is
    // itself counted. The test relies on this when it expects exactly one batch event. Later
    // batches are still recorded but raise nothing.
    void emit_json(std::string_view event, std::string payload) override {
        RecordingApp::emit_json(event, std::move(payload));
        if (event == kRemoteBatchEvent && !done_.exchange(true)) {
            state_.raise_cancel_all();
            state_.reset_cancellations();
        }
    }

private:
    AppState& state_;
    // Latch for the one cancel: exchange() returns the old value, so a single caller sees false
    // even if events arrive from several threads.
    std::atomic<bool> done_{false};
};

// Fixture with two ways into the command: crawl() hands back the raw reply for tests that expect
// an error, and plan() is for tests that expect success.
class SftpCrawl : public RemoteFixture {
protected:
    // The optional keys are left out of the arguments entirely when not given, so a test can
    // exercise the command without them. A crawl id is what makes batch events appear.
    CommandReply crawl(AppHandle& app, json::array paths, std::string_view target,
                       std::optional<json::array> patterns = std::nullopt,
                       std::optional<std::string> crawl_id = std::nullopt) {
        json::object args{{"sessionId", id_}, {"paths", std::move(paths)}, {"targetLocalDir", target}};
        if (patterns) args["ignorePatterns"] = *patterns;
        if (crawl_id) args["crawlId"] = *crawl_id;
        return invoke(state_, app, "sftp_crawl_remote_paths", json::serialize(args));
    }
    // A failed reply is a non-fatal test failure and yields an empty object, so a caller's later
    // result.at("files") throws on the absent key.
    json::object plan(json::array paths, std::string_view target, std::optional<json::array> patterns = std::nullopt,
                      std::optional<std::string> crawl_id = std::nullopt) {
        auto reply = crawl(app_, std::move(paths), target, std::move(patterns), std::move(crawl_id));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_object() : json::object{};
    }
    void mkdir(const std::string& relative) { fs::create_directories(path(relative)); }

    // remote path -> local path of one list of the result
    static std::map<std::string, std::string> places(const json::object& result, std::string_view list) {
        // A map makes the comparison independent of listing order. A path listed twice would
        // collapse into one entry, so tests that care about repeats check counts separately.
        std::map<std::string, std::string> out;
        for (const auto& item : result.at(list).as_array())
            out[std::string(item.at("remote_path").as_string())] = std::string(item.at("local_path").as_string());
        return out;
    }
};

TEST_F(SftpCrawl, PlansTheFolderUnderTheTarget) {
    mkdir("app/a");
    write_file("app/a/b.txt", "hello");
    give_to_user(path("app"));
    // Both paths carry a trailing separator and the target uses backslashes. The plan must
    // normalise them: "D:\dl\" plus the folder name "app" gives "D:/dl/app", with no doubled
    // slash.
    auto result = plan({path("app") + "/"}, "D:\\dl\\");
    const std::string app = path("app");
    // Comparing serialized text pins the key order and the order of the lists too: a folder comes
    // before its subfolder. The size 5 is the length of "hello".
    EXPECT_EQ(
        json::serialize(result),
        json::serialize(json::object{
            {"files", json::array{json::object{{"remote_path", app + "/a/b.txt"},
                                               {"local_path", "D:/dl/app/a/b.txt"},
                                               {"file_name", "b.txt"},
                                               {"size", 5}}}},
            {"directories",
             json::array{json::object{{"remote_path", app}, {"local_path", "D:/dl/app"}, {"dir_name", "app"}},
                         json::object{{"remote_path", app + "/a"}, {"local_path", "D:/dl/app/a"}, {"dir_name", "a"}}}},
            {"unread_directories", json::array{}}}));
    const auto progress = app_.payloads(kCrawlProgressEvent);
    // The first event reports zero counts, before anything is found. The last one holds the final
    // totals, where the selected folder itself counts as a directory: "app" and "app/a" make 2.
    EXPECT_EQ(progress.front(), R"({"scan_type":"download","files":0,"directories":0})");
    EXPECT_EQ(progress.back(), R"({"scan_type":"download","files":1,"directories":2})");
    EXPECT_TRUE(app_.payloads(kRemoteBatchEvent).empty());  // no crawl id
}

TEST_F(SftpCrawl, WalksFiveThousandFoldersIntoExactlyThePlannedPlaces) {
    std::map<std::string, std::string> dirs, files;
    const std::string big = path("big");
    // The expected maps are built alongside the tree: 1 root + 50 top folders + 50 * 99 subfolders
    // = 5001 directories, and one file per subfolder = 4950 files.
    dirs[big] = "/dl/big";
    for (int t = 0; t < 50; ++t) {
        const std::string top = "big/t" + std::to_string(t);
        dirs[path(top)] = "/dl/" + top;
        for (int s = 0; s < 99; ++s) {
            const std::string sub = top + "/s" + std::to_string(s);
            fs::create_directories(path(sub));
            // The temporary stream closes at the end of the statement, so the data is on disk
            // before the crawl and thousands of descriptors don't pile up.
            std::ofstream(path(sub + "/f.txt")) << "data";
            dirs[path(sub)] = "/dl/" + sub;
            files[path(sub + "/f.txt")] = "/dl/" + sub + "/f.txt";
        }
    }
    give_to_user(path("big"));
    // The empty, blank and "/" selections must add nothing: the maps compared below hold just what
    // lies under "big".
    auto result = plan({big, "", "  ", "/"}, "/dl", std::nullopt, "c-big");
    EXPECT_EQ(places(result, "directories"), dirs);
    EXPECT_EQ(places(result, "files"), files);

    std::set<std::string> batched;
    std::int64_t last_total = 0;
    for (const auto& payload : app_.payloads(kRemoteBatchEvent)) {
        auto batch = json::parse(payload).as_object();
        EXPECT_EQ(batch.at("crawl_id"), "c-big");
        // insert() reports false for a path already seen, so a file sent in two batches fails
        // here. Together with the size check below, this shows each planned file was sent once.
        for (const auto& f : batch.at("files").as_array())
            EXPECT_TRUE(batched.insert(std::string(f.at("remote_path").as_string())).second);
        // total_files is a running total, so the value left from the last batch must equal the
        // whole file count.
        last_total = batch.at("total_files").as_int64();
    }
    EXPECT_EQ(batched.size(), files.size());
    EXPECT_EQ(last_total, static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(app_.payloads(kCrawlProgressEvent).back(),
              fmt::format(R"({{"scan_type":"download","files":{},"directories":{}}})", files.size(), dirs.size()));
}

TEST_F(SftpCrawl, IgnoreRulesLinksAndUnreadableFolders) {
    mkdir("sel/keep");
    mkdir("sel/cache/deep");
    mkdir("sel/locked");
    mkdir("other");
    write_file("sel/keep/a.txt", "a");
    write_file("sel/cache/deep/x.txt", "x");
    write_file("sel/locked/hidden.txt", "h");
    write_file("sel/note.log", "n");
    write_file("other/solo.log", "s");
    // The link points at a sibling folder outside "sel", so following it during the walk would
    // bring in paths below the link.
    fs::create_directory_symlink(path("other"), path("sel/link-to-dir"));
    give_to_user(path("sel"));
    give_to_user(path("other"));
    ASSERT_EQ(::chmod(path("sel/locked").c_str(), 0), 0);
    // Baseline count, so that the later check sees exactly one new warning whatever the log
    // already held.
    const std::size_t warned = log_count("Failed to read remote directory '" + path("sel/locked") + "'");

    // "sel" matches a pattern yet is walked; the selected solo.log is left out.
    auto result = plan({path("sel"), path("other/solo.log")}, "/dl", json::array{"cache", "*.log", "sel"});
    ::chmod(path("sel/locked").c_str(), 0755);
    // note.log falls to "*.log", x.txt goes with its ignored ancestor "cache", and hidden.txt
    // can't be listed. The link met during the walk is planned as a file, not entered.
    EXPECT_EQ(places(result, "files"),
              (std::map<std::string, std::string>{{path("sel/keep/a.txt"), "/dl/sel/keep/a.txt"},
                                                  {path("sel/link-to-dir"), "/dl/sel/link-to-dir"}}));
    // The unreadable folder still has its place among the directories, while "cache" and
    // "cache/deep" are both absent.
    EXPECT_EQ(
        places(result, "directories"),
        (std::map<std::string, std::string>{
            {path("sel"), "/dl/sel"}, {path("sel/keep"), "/dl/sel/keep"}, {path("sel/locked"), "/dl/sel/locked"}}));
    EXPECT_EQ(log_count("Failed to read remote directory '" + path("sel/locked") + "'"), warned + 1);
    // Its files are not in the plan: the answer names it, with the server's reason.
    EXPECT_EQ(json::serialize(result.at("unread_directories")),
              json::serialize(json::array{json::object{{"remote_path", path("sel/locked")},
                                                       {"local_path", "/dl/sel/locked"},
                                                       {"dir_name", "locked"},
                                                       {"error", "Permission denied"}}}));

    // A selected link to a folder is walked as a folder.
    auto linked = plan({path("sel/link-to-dir")}, "/dl");
    // Local and remote paths keep the link's own name, not that of the folder it points to. No
    // patterns are passed this time, so solo.log is planned.
    EXPECT_EQ(places(linked, "files"),
              (std::map<std::string, std::string>{{path("sel/link-to-dir/solo.log"), "/dl/link-to-dir/solo.log"}}));
}

TEST_F(SftpCrawl, SelectedPathsThatCannotBeReadFail) {
    auto missing = crawl(app_, {path("none")}, "/dl");
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.starts_with("Failed to access remote path '" + path("none") + "' (read_dir: "))
        << missing.error;
    // The message carries the reasons of both the listing and the stat, so neither failure hides
    // the other.
    EXPECT_NE(missing.error.find(", stat: "), std::string::npos) << missing.error;

    mkdir("locked");
    give_to_user(path("locked"));
    ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
    // An unreadable folder that was selected directly fails the whole command, unlike one met
    // deeper in the walk, which is just reported in unread_directories.
    auto unreadable = crawl(app_, {path("locked")}, "/dl");
    ::chmod(path("locked").c_str(), 0755);
    EXPECT_TRUE(unreadable.error.starts_with("Failed to read remote directory '" + path("locked") + "': "))
        << unreadable.error;

    // Drops the events of the earlier crawls, so the empty list below proves that an unknown
    // session fails before any progress is sent.
    app_.clear();
    auto reply = invoke(state_, app_, "sftp_crawl_remote_paths",
                        std::string_view(R"({"sessionId":"nope","paths":["/x"],"targetLocalDir":"/dl"})"));
    EXPECT_EQ(reply.error, "Session 'nope' not found");
    EXPECT_TRUE(app_.payloads(kCrawlProgressEvent).empty());
}

TEST_F(SftpCrawl, CancelAllStopsTheCrawlAndAResetDoesNotReviveIt) {
    for (int i = 0; i < 60; ++i) {
        mkdir("tree/d" + std::to_string(i));
        write_file("tree/d" + std::to_string(i) + "/f", "x");
    }
    give_to_user(path("tree"));
    CancellingApp app(state_);
    // The crawl id is needed here: without it no batch event is emitted and the cancel would not
    // fire.
    auto reply = crawl(app, {path("tree")}, "/dl", std::nullopt, "c-cancel");
    EXPECT_EQ(reply.error, "Download crawl cancelled by user");
    EXPECT_EQ(app.payloads(kRemoteBatchEvent).size(), 1u);

    // A new crawl on the same state must run to its end, which shows the earlier cancel doesn't
    // linger. It uses app_, which raises no cancel.
    auto again = plan({path("tree")}, "/dl");
    EXPECT_EQ(again.at("files").as_array().size(), 60u);
}

TEST_F(SftpCrawl, HostileNamesNeverLeaveTheTarget) {
    // A real file whose name turns into "../evil" once "\" reads as "/".
    mkdir("h");
    write_file("h/..\\evil", "x");
    write_file("h/ok", "x");
    give_to_user(path("h"));
    const std::size_t warned = log_count("whose name is not one path segment");
    auto result = plan({path("h")}, "/dl");
    EXPECT_EQ(places(result, "files"), (std::map<std::string, std::string>{{path("h/ok"), "/dl/h/ok"}}));
    EXPECT_EQ(log_count("whose name is not one path segment"), warned + 1);

    // A listing no honest server sends, handed straight to the listing step.
    quillora::testing::RecordingApp app;
    DownloadCrawlJob job{{}, "/dl", {}, std::nullopt, std::make_shared<std::atomic<bool>>(false)};
    SftpCrawlState crawl_state(crawl_sink(app), job);
    // The mode includes the file type bits, which tell the crawl what the entry is: 0100644 is a
    // regular file and 040755 a directory.
    auto entry = [](std::string name, std::uint32_t mode) {
        sftp::NameEntry e;
        e.name = std::move(name);
        e.attrs.permissions = mode;
        e.attrs.size = 1;
        return e;
    };
    // Six names that must be rejected, then two good ones. The name with a NUL needs its explicit
    // length 3, because a plain literal would stop at the NUL and become the harmless "a".
    DirEntries hostile = {entry("../../.bashrc", 0100644),
                          entry("..", 040755),
                          entry("", 0100644),
                          entry("..\\..\\x", 0100644),
                          entry(std::string("a\0b", 3), 0100644),
                          entry("/etc", 040755),
                          entry("sub", 040755),
                          entry("fine", 0100644)};
    // Bad names are skipped, not treated as a failed listing, so the step still returns true and
    // the good entries after them are handled.
    ASSERT_TRUE(crawl_state.crawl_remote_listing({"/srv/app", "/srv/app", "/dl/app", "/dl/app"}, hostile));
    EXPECT_EQ(to_json(crawl_state.result),
              R"({"files":[{"remote_path":"/srv/app/fine","local_path":"/dl/app/fine","file_name":"fine","size":1}],)"
              R"("directories":[{"remote_path":"/srv/app/sub","local_path":"/dl/app/sub","dir_name":"sub"}],)"
              R"("unread_directories":[]})");
    // Just "sub" waits to be walked. A rejected folder such as ".." or "/etc" must stay out of the
    // queue as well as the result, or the crawl would go on to read it.
    ASSERT_EQ(crawl_state.queue.size(), 1u);
    EXPECT_EQ(crawl_state.queue.front().remote_path, "/srv/app/sub");
}

}  // namespace
}  // namespace quillora::test
