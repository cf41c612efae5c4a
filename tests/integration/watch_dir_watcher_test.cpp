// Directory watchers: the path and pattern rules, the store's records, the four commands, and
// the synchronisation of a watched folder to the peers' sshd and pyftpdlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/sinks.hpp"
#include "support/ftp_peers.hpp"
#include "support/resident_memory.hpp"
#include "support/ssh_fixture.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/dir_watcher_store.hpp"
#include "watch/dir_watcher_sync.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DirWatcherRules, RemotePathsAndRelativePaths) {
    struct Case {
        const char* remote_dir;
        const char* relative;
        const char* remote_path;
        const char* parent;
    } cases[] = {
        {"/srv/site/", "css/main.css", "/srv/site/css/main.css", "/srv/site/css"},
        {"/srv/site//", "a.txt", "/srv/site/a.txt", "/srv/site"},
        {"/", "a.txt", "/a.txt", ""},
        {"www", "a\\b.txt", "www/a\\b.txt", "www"},  // "\" is part of the file's name here
    };
    for (const auto& c : cases) {
        const std::string remote = watched_remote_path(c.remote_dir, relative_text(fs::path(c.relative)));
        EXPECT_EQ(remote, c.remote_path) << c.remote_dir << " " << c.relative;
        EXPECT_EQ(watched_remote_parent(remote), c.parent) << remote;
    }

    struct Below {
        const char* path;
        const char* base;
        const char* relative;
    } below[] = {
        {"/w/site/css/a.css", "/w/site", "css/a.css"},
        {"/w/site/a.css", "/w/site/", "a.css"},
        {"/w/site", "/w/site", ""},
        {"/w/sitemap/a", "/w/site", ""},
        {"/other/a", "/w/site", ""},
    };
    for (const auto& b : below) EXPECT_EQ(path_below(b.path, b.base), fs::path(b.relative)) << b.path;
}

TEST(DirWatcherRules, BuiltInPatternsAlwaysApply) {
    const std::vector<std::string> none;
    const std::vector<std::string> own{"*.map", "secret"};
    struct Case {
        const char* relative;
        const std::vector<std::string>& patterns;
        bool ignored;
    } cases[] = {
        {"node_modules/lib/x.js", none, true},
        {"build/out.js", none, true},
        {"a/b/c.tmp", none, true},
        {".git/HEAD", none, true},
        {"src/.#main.c", none, true},
        {"css/main.css", none, false},
        {"app.js.map", own, true},
        {"secret/key.txt", own, true},
        {"app.js", own, false},
        {"dist/app.js", own, true},
        {"src/main.css", own, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ignored_path(c.relative, c.patterns), c.ignored) << c.relative;
}

DirWatcherStatus record_of(const std::string& id, const std::string& session) {
    DirWatcherStatus record;
    record.id = id;
    record.session_id = session;
    record.local_dir = "/l";
    record.remote_dir = "/r";
    return record;
}

TEST(DirWatcherStore, OutcomesPausesAndRemovals) {
    AppState state;
    auto handle = std::make_shared<DirWatcherHandle>();
    handle->id = "watch-1";
    insert_dir_watcher(state, record_of("watch-1", "s1"), handle);
    EXPECT_EQ(to_json(*get_dir_watcher(state, "watch-1")),
              R"({"id":"watch-1","session_id":"s1","local_dir":"/l","remote_dir":"/r","enabled":true,)"
              R"("ignore_patterns":[],"last_sync_time":null,"last_synced_file":null,"status":"watching",)"
              R"("error":null,"files_uploaded":0})");

    record_dir_watcher_error(state, "watch-1", "denied");
    EXPECT_EQ(get_dir_watcher(state, "watch-1")->status, "error");
    record_dir_watcher_upload(state, "watch-1", "a.txt");
    auto after = *get_dir_watcher(state, "watch-1");
    EXPECT_EQ(after.status, "watching");
    EXPECT_EQ(after.error, std::nullopt);
    EXPECT_EQ(after.files_uploaded, 1u);
    EXPECT_EQ(after.last_synced_file, "a.txt");
    EXPECT_TRUE(after.last_sync_time);

    // A pause keeps what was recorded; an upload that ends after it counts but keeps "paused".
    auto paused = set_dir_watcher_enabled(state, "watch-1", nullptr);
    ASSERT_TRUE(paused);
    EXPECT_FALSE(handle->running->load());
    EXPECT_TRUE(state.dir_watcher_handles.value.empty());
    EXPECT_EQ(paused->status, "paused");
    EXPECT_EQ(paused->files_uploaded, 1u);
    record_dir_watcher_upload(state, "watch-1", "late.txt");
    EXPECT_EQ(get_dir_watcher(state, "watch-1")->status, "paused");
    EXPECT_EQ(get_dir_watcher(state, "watch-1")->files_uploaded, 2u);

    // A resume that comes after a stop stops its own new watch instead of storing it.
    auto removed = remove_dir_watcher(state, "watch-1");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->id, "watch-1");
    auto late = std::make_shared<DirWatcherHandle>();
    late->id = "watch-1";
    EXPECT_FALSE(set_dir_watcher_enabled(state, "watch-1", late));
    EXPECT_FALSE(late->running->load());
    EXPECT_TRUE(state.dir_watcher_handles.value.empty());
    record_dir_watcher_upload(state, "watch-1", "gone.txt");
    EXPECT_FALSE(get_dir_watcher(state, "watch-1"));
    EXPECT_EQ(remove_dir_watcher(state, "watch-1"), nullptr);

    // A handle stored over another stops the one it replaces.
    auto first = std::make_shared<DirWatcherHandle>();
    first->id = "watch-2";
    auto second = std::make_shared<DirWatcherHandle>();
    second->id = "watch-2";
    insert_dir_watcher(state, record_of("watch-2", "s2"), first);
    insert_dir_watcher(state, record_of("watch-2", "s2"), second);
    EXPECT_FALSE(first->running->load());
    EXPECT_TRUE(second->running->load());
    auto third = std::make_shared<DirWatcherHandle>();
    third->id = "watch-3";
    insert_dir_watcher(state, record_of("watch-3", "s1"), third);
    EXPECT_EQ(list_dir_watchers(state, std::string("s2")).size(), 1u);
    EXPECT_EQ(list_dir_watchers(state, std::string("none")).size(), 0u);
    EXPECT_EQ(list_dir_watchers(state, std::nullopt).size(), 2u);
    EXPECT_TRUE(new_dir_watcher_id().starts_with("watch-"));
    EXPECT_EQ(new_dir_watcher_id().size(), 14u);
}

// A session on the peers' sshd, a local folder of the test's own watched into the test's remote
// folder, and the watcher events read back.
class DirWatcherTest : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        local_ = dir_ / "local";
        fs::create_directories(local_);
        site_ = remote_dir_ + "/site";
    }
    void TearDown() override {
        std::vector<std::weak_ptr<std::atomic<bool>>> tasks;
        {
            std::lock_guard guard(state_.dir_watcher_handles.lock);
            for (const auto& [id, handle] : state_.dir_watcher_handles.value) tasks.push_back(handle->running);
        }
        stop_dir_watchers(state_, std::nullopt);
        for (const auto& task : tasks) EXPECT_TRUE(task_ends(task));
        RemoteFixture::TearDown();
    }

    // The task's hold on its flag goes when the task ends.
    static bool task_ends(const std::weak_ptr<std::atomic<bool>>& running) {
        for (int i = 0; i < 100 && !running.expired(); ++i) std::this_thread::sleep_for(50ms);
        return running.expired();
    }
    std::weak_ptr<std::atomic<bool>> task_of(const std::string& watcher_id) {
        std::lock_guard guard(state_.dir_watcher_handles.lock);
        auto it = state_.dir_watcher_handles.value.find(watcher_id);
        return it == state_.dir_watcher_handles.value.end() ? std::weak_ptr<std::atomic<bool>>() : it->second->running;
    }

    CommandReply start_reply(const std::string& local, const std::string& remote,
                             std::optional<json::array> patterns = std::nullopt, const std::string& session = "") {
        json::object args{{"sessionId", session.empty() ? id_ : session}, {"localDir", local}, {"remoteDir", remote}};
        if (patterns) args["ignorePatterns"] = *patterns;
        return call("sftp_start_dir_watcher", json::serialize(args));
    }
    json::object start(std::optional<json::array> patterns = std::nullopt, const std::string& session = "",
                       const std::string& remote = "") {
        auto reply = start_reply(local_.string(), remote.empty() ? site_ : remote, std::move(patterns), session);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_object() : json::object{};
    }
    CommandReply toggle(const json::value& id, bool enabled) {
        return call("sftp_toggle_dir_watcher", json::serialize(json::object{{"watcherId", id}, {"enabled", enabled}}));
    }
    json::object toggled(const json::value& id, bool enabled) {
        auto reply = toggle(id, enabled);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_object() : json::object{};
    }
    json::array listed(std::optional<std::string> session) {
        json::object args;
        if (session) args["sessionId"] = *session;
        auto reply = call("sftp_list_dir_watchers", json::serialize(args));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_array() : json::array{};
    }

    // "status relative_path" of every watcher event so far.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& p : app_.payloads("dir-watcher:event")) {
            auto e = json::parse(p).as_object();
            out.push_back(std::string(e.at("status").as_string()) + " " +
                          std::string(e.at("relative_path").as_string()));
        }
        return out;
    }
    std::size_t count_of(const std::string& event) const {
        auto all = events();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
    }
    bool wait_for(const std::string& event, std::size_t times = 1, std::chrono::milliseconds limit = 20s) {
        return app_.wait_until([&](const auto&) { return count_of(event) >= times; }, limit);
    }
    // A file written in a later window than everything before it: once it is uploaded, the task
    // has dealt with all earlier changes.
    void sentinel(const std::string& name) {
        std::this_thread::sleep_for(700ms);  // past the longest window (400 ms) and its quiet gap
        write_text(local_ / name, "end");
        ASSERT_TRUE(wait_for("uploaded " + name)) << ::testing::PrintToString(events());
    }

    fs::path local_;
    std::string site_;
};

TEST_F(DirWatcherTest, StartAnswersTheSameWatcherAndChecksItsArguments) {
    auto first = start();
    EXPECT_TRUE(first.at("id").as_string().starts_with("watch-"));
    EXPECT_EQ(first.at("status").as_string(), "watching");
    EXPECT_EQ(first.at("local_dir").as_string(), local_.string());
    EXPECT_EQ(json::serialize(first.at("ignore_patterns")),
              R"([".git","node_modules",".vscode",".idea","target","dist","build","*.log"])");
    auto again = start(json::array{"other"});
    EXPECT_EQ(again.at("id"), first.at("id"));
    EXPECT_EQ(again.at("ignore_patterns"), first.at("ignore_patterns"));
    auto elsewhere = start(json::array{}, "", remote_dir_ + "/other");
    EXPECT_NE(elsewhere.at("id"), first.at("id"));
    EXPECT_TRUE(elsewhere.at("ignore_patterns").as_array().empty());
    EXPECT_EQ(listed(id_).size(), 2u);
    EXPECT_EQ(listed(std::string("nobody")).size(), 0u);
    EXPECT_EQ(listed(std::nullopt).size(), 2u);

    write_text(dir_ / "plain.txt", "x");
    struct Refusal {
        std::string local;
        std::string session;
        std::string error;
    } refusals[] = {
        {(dir_ / "missing").string(), id_, "Local directory '" + (dir_ / "missing").string() + "' does not exist"},
        {(dir_ / "plain.txt").string(), id_, "'" + (dir_ / "plain.txt").string() + "' is not a directory"},
        {(dir_ / "missing").string(), "nope", "Local directory '" + (dir_ / "missing").string() + "' does not exist"},
        {local_.string(), "nope", "Session 'nope' is not connected"},
        // A NUL would cut the path short: refused before the body runs.
        {local_.string() + std::string("\0/x", 3), id_, "Invalid local path: contains a NUL character"},
    };
    for (const auto& r : refusals) {
        auto reply = start_reply(r.local, site_, std::nullopt, r.session);
        EXPECT_FALSE(reply.ok) << r.local;
        EXPECT_EQ(reply.error, r.error);
    }
    EXPECT_EQ(listed(std::nullopt).size(), 2u);
    EXPECT_EQ(call("sftp_stop_dir_watcher", R"({"watcherId":"watch-00000000"})").json, "null");
    EXPECT_EQ(call("sftp_stop_dir_watcher", "{\"watcherId\":" + json::serialize(elsewhere.at("id")) + "}").json,
              "null");
    EXPECT_EQ(listed(std::nullopt).size(), 1u);
}

TEST_F(DirWatcherTest, PauseAndResume) {
    auto record = start();
    const auto id = record.at("id");
    const auto task = task_of(std::string(id.as_string()));
    auto paused = toggled(id, false);
    EXPECT_EQ(paused.at("status").as_string(), "paused");
    EXPECT_FALSE(paused.at("enabled").as_bool());
    EXPECT_TRUE(task_ends(task));
    EXPECT_EQ(toggled(id, false), paused) << "pausing twice changes nothing";

    // While paused nothing is seen; a resume uploads only what changes later.
    write_text(local_ / "while-paused.txt", "p");
    std::this_thread::sleep_for(700ms);  // a whole window, in which a watch still running would see it
    auto resumed = toggled(id, true);
    EXPECT_EQ(resumed.at("status").as_string(), "watching");
    EXPECT_TRUE(resumed.at("enabled").as_bool());
    EXPECT_EQ(toggled(id, true), resumed);
    sentinel("after.txt");
    EXPECT_EQ(events(), (std::vector<std::string>{"syncing after.txt", "uploaded after.txt"}));
    EXPECT_FALSE(fs::exists(site_ + "/while-paused.txt"));
    auto stored = *get_dir_watcher(state_, std::string(id.as_string()));
    EXPECT_EQ(stored.files_uploaded, 1u);

    // A resume once the folder is gone fails and the watcher stays paused.
    toggled(id, false);
    fs::remove_all(local_);
    auto failed = toggle(id, true);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Failed to watch directory '" + local_.string() + "': No such file or directory");
    auto still = listed(id_).at(0).as_object();
    EXPECT_EQ(still.at("status").as_string(), "paused");
    EXPECT_FALSE(still.at("enabled").as_bool());
    EXPECT_EQ(still.at("files_uploaded").as_int64(), 1);
    auto unknown = toggle("watch-none", true);
    EXPECT_EQ(unknown.error, "Directory watcher 'watch-none' not found");
}

TEST_F(DirWatcherTest, ANewFileUploadsWithItsFolderOncePerBurst) {
    auto record = start(json::array{});
    // The folder arrives with its file: the folder and the file both name css/main.css, which
    // still goes up once. Written in place, a loaded machine could stall the writes or the watch
    // past the window's quiet gap and rightly split them over two windows; a folder moved in
    // shows up whole, in one event.
    const fs::path staged = dir_ / "staged";
    for (int i = 0; i < 10; ++i) write_text(staged / "css" / "main.css", "body { order: " + std::to_string(i) + " }");
    fs::rename(staged / "css", local_ / "css");
    ASSERT_TRUE(wait_for("uploaded css/main.css"));
    sentinel("last.txt");
    EXPECT_EQ(count_of("syncing css/main.css"), 1u) << ::testing::PrintToString(events());
    EXPECT_EQ(count_of("uploaded css/main.css"), 1u);
    EXPECT_EQ(read_text(site_ + "/css/main.css"), "body { order: 9 }");
    auto event = json::parse(app_.payloads("dir-watcher:event").at(1)).as_object();
    EXPECT_EQ(event.at("watcher_id"), record.at("id"));
    EXPECT_EQ(event.at("session_id").as_string(), id_);
    EXPECT_EQ(event.at("filename").as_string(), "main.css");
    EXPECT_EQ(event.at("remote_path").as_string(), site_ + "/css/main.css");
    EXPECT_TRUE(event.at("error").is_null());
    EXPECT_GT(event.at("timestamp").as_int64(), 1700000000);
    std::vector<std::string> keys;
    for (const auto& field : event) keys.emplace_back(field.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"watcher_id", "session_id", "filename", "relative_path", "remote_path",
                                              "status", "error", "timestamp"}));
    auto stored = *get_dir_watcher(state_, std::string(record.at("id").as_string()));
    EXPECT_EQ(stored.files_uploaded, 2u);
    EXPECT_EQ(stored.last_synced_file, "last.txt");

    // Two writes with a quiet spell between them fall in two windows, though the second comes
    // before the first window's latest end.
    write_text(local_ / "twice.txt", "1");
    std::this_thread::sleep_for(300ms);  // longer than the quiet gap (100 ms) that closes a window
    write_text(local_ / "twice.txt", "2");
    ASSERT_TRUE(wait_for("uploaded twice.txt", 2));
    EXPECT_EQ(read_text(site_ + "/twice.txt"), "2");
}

// Names that are not UTF-8 go up as they are shown: of two local files shown alike, the first
// keeps the remote file and the second is refused rather than written over it.
TEST_F(DirWatcherTest, TwoLocalNamesShownAlikeNeverShareOneRemoteFile) {
    start(json::array{});
    const std::string shown = "caf\xEF\xBF\xBD.txt";
    write_text(local_ / "caf\xE9.txt", "first");
    ASSERT_TRUE(wait_for("uploaded " + shown)) << ::testing::PrintToString(events());
    write_text(local_ / "caf\xE8.txt", "second");
    ASSERT_TRUE(wait_for("error " + shown)) << ::testing::PrintToString(events());
    EXPECT_EQ(read_text(site_ + "/" + shown), "first");
    auto refused = json::parse(app_.payloads("dir-watcher:event").back()).as_object();
    EXPECT_EQ(refused.at("error").as_string(),
              "Not uploaded: another local file shown by the same name already went to '" + site_ + "/" + shown + "'");

    // The first file still goes up when it changes; once it is gone the other may take its place.
    write_text(local_ / "caf\xE9.txt", "first again");
    ASSERT_TRUE(wait_for("uploaded " + shown, 2)) << ::testing::PrintToString(events());
    EXPECT_EQ(read_text(site_ + "/" + shown), "first again");
    fs::remove(local_ / "caf\xE9.txt");
    write_text(local_ / "caf\xE8.txt", "second again");
    ASSERT_TRUE(wait_for("uploaded " + shown, 3)) << ::testing::PrintToString(events());
    EXPECT_EQ(read_text(site_ + "/" + shown), "second again");
}

TEST_F(DirWatcherTest, IgnoredFilesNeverUploadEvenWithoutOwnPatterns) {
    start(json::array{});
    for (const char* skipped : {"node_modules/lib/x.js", "build/out.js", "scratch.tmp", ".git/HEAD", "src/old.log"})
        write_text(local_ / skipped, "skip");
    fs::create_directories(local_ / "keep");
    write_text(local_ / "keep" / "a\\b.txt", "kept");
    sentinel("zz.txt");
    EXPECT_EQ(events(), (std::vector<std::string>{"syncing keep/a\\b.txt", "uploaded keep/a\\b.txt", "syncing zz.txt",
                                                  "uploaded zz.txt"}));
    EXPECT_EQ(read_text(site_ + "/keep/a\\b.txt"), "kept");
    EXPECT_EQ(count_entries(site_), 3u) << "keep, keep/a\\b.txt and zz.txt only";
}

TEST_F(DirWatcherTest, RenamesAndFoldersMovedOrCopiedIn) {
    start();
    write_text(local_ / "old.txt", "text");
    ASSERT_TRUE(wait_for("uploaded old.txt"));
    std::this_thread::sleep_for(700ms);  // the rename in a window of its own
    fs::rename(local_ / "old.txt", local_ / "new.txt");
    ASSERT_TRUE(wait_for("uploaded new.txt"));
    EXPECT_EQ(read_text(site_ + "/new.txt"), "text");
    EXPECT_TRUE(fs::exists(site_ + "/old.txt")) << "nothing is ever deleted on the server";
    fs::remove(local_ / "new.txt");

    // A tree moved in gives one event for its top folder only; a tree copied in gives many.
    const fs::path outside = dir_ / "outside";
    for (const char* file : {"tree/a.txt", "tree/sub/deep/b.txt", "tree/node_modules/m.js", "tree/x.log"})
        write_text(outside / file, file);
    fs::copy(outside / "tree", outside / "copy", fs::copy_options::recursive);
    fs::rename(outside / "tree", local_ / "moved");
    std::this_thread::sleep_for(700ms);  // the move and the copy in windows of their own
    fs::copy(outside / "copy", local_ / "copied", fs::copy_options::recursive);
    sentinel("end.txt");
    for (const char* top : {"moved", "copied"}) {
        EXPECT_EQ(read_text(site_ + "/" + top + "/a.txt"), "tree/a.txt") << top;
        EXPECT_EQ(read_text(site_ + "/" + top + "/sub/deep/b.txt"), "tree/sub/deep/b.txt") << top;
        EXPECT_FALSE(fs::exists(site_ + "/" + top + "/node_modules")) << top;
        EXPECT_FALSE(fs::exists(site_ + "/" + top + "/x.log")) << top;
    }
    EXPECT_EQ(count_of("error moved/a.txt") + count_of("error copied/a.txt"), 0u);
    for (const char* once : {"syncing moved/a.txt", "syncing copied/sub/deep/b.txt", "syncing new.txt"})
        EXPECT_EQ(count_of(once), 1u) << once;
    EXPECT_TRUE(fs::exists(site_ + "/new.txt")) << "a local deletion changes nothing on the server";
}

TEST_F(DirWatcherTest, PauseStopAndDisconnectEndUploads) {
    auto record = start();
    const auto id = record.at("id");
    // The user pauses as soon as the first file of a burst is up; the rest of the burst is dropped.
    app_.on_event([&](const auto& e) {
        if (e.event == "dir-watcher:event" && e.payload_json.find("\"uploaded\"") != std::string::npos)
            (void)toggle_dir_watcher(state_, dir_watcher_sink(app_), std::string(id.as_string()), false);
    });
    for (int i = 0; i < 12; ++i) write_text(local_ / ("f" + std::to_string(i) + ".txt"), "x");
    ASSERT_TRUE(wait_for("uploaded f0.txt"));
    std::this_thread::sleep_for(1500ms);  // time for the rest of the burst to go up, were it not dropped
    app_.on_event(nullptr);
    std::size_t uploads = 0;
    for (const auto& e : events()) uploads += e.starts_with("uploaded");
    EXPECT_EQ(uploads, 1u) << ::testing::PrintToString(events());
    EXPECT_EQ(count_entries(site_), 1u);
    auto paused = *get_dir_watcher(state_, std::string(id.as_string()));
    EXPECT_EQ(paused.status, "paused");
    EXPECT_EQ(paused.files_uploaded, 1u);

    // A stop ends the task; later changes reach nobody.
    toggled(id, true);
    const auto task = task_of(std::string(id.as_string()));
    EXPECT_EQ(call("sftp_stop_dir_watcher", "{\"watcherId\":" + json::serialize(id) + "}").json, "null");
    EXPECT_TRUE(task_ends(task));
    EXPECT_TRUE(listed(std::nullopt).empty());

    // A disconnect stops the session's watchers.
    auto again = start();
    const auto second = task_of(std::string(again.at("id").as_string()));
    ASSERT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}").ok);
    EXPECT_TRUE(task_ends(second));
    EXPECT_TRUE(listed(std::nullopt).empty());
    app_.clear();
    write_text(local_ / "late.txt", "late");
    std::this_thread::sleep_for(1s);  // more than a window, in which a watch still running would upload
    EXPECT_TRUE(events().empty());
}

TEST_F(DirWatcherTest, AnErrorThenAnUploadReadsWatchingAgain) {
    auto record = start();
    const std::string watcher(record.at("id").as_string());
    auto held = withdraw_session();
    write_text(local_ / "a.txt", "a");
    ASSERT_TRUE(wait_for("error a.txt"));
    auto failed = *get_dir_watcher(state_, watcher);
    EXPECT_EQ(failed.status, "error");
    EXPECT_EQ(failed.error, "Session '" + id_ + "' disconnected");
    EXPECT_EQ(failed.files_uploaded, 0u);
    auto event = json::parse(app_.payloads("dir-watcher:event").back()).as_object();
    EXPECT_EQ(event.at("error").as_string(), "Session '" + id_ + "' disconnected");
    EXPECT_EQ(log_count("[dir-watcher] Upload error for '" + site_ + "/a.txt'"), 1u);
    restore_session(std::move(held));
    std::this_thread::sleep_for(700ms);  // the new write in a window after the failed one
    write_text(local_ / "a.txt", "again");
    ASSERT_TRUE(wait_for("uploaded a.txt"));
    auto healed = *get_dir_watcher(state_, watcher);
    EXPECT_EQ(healed.status, "watching");
    EXPECT_EQ(healed.error, std::nullopt);
    EXPECT_EQ(healed.files_uploaded, 1u);

    // A file that cannot be streamed gives its "syncing" and a warning, nothing else, and the
    // watcher goes on: a pipe would block a reader for ever.
    app_.clear();
    ASSERT_EQ(::mkfifo((local_ / "pipe").c_str(), 0600), 0);
    sentinel("after-pipe.txt");
    EXPECT_EQ(events(),
              (std::vector<std::string>{"syncing pipe", "syncing after-pipe.txt", "uploaded after-pipe.txt"}));
    EXPECT_EQ(
        log_count("[dir-watcher] Failed to read local file '" + (local_ / "pipe").string() + "': Not a regular file"),
        1u);
    EXPECT_EQ(get_dir_watcher(state_, watcher)->status, "watching");
}

// Resident memory only ever grows by a fraction of the file: it is streamed, not read whole.
TEST_F(DirWatcherTest, AOneGibibyteSparseFileStreamsUp) {
    auto peak_kib = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
        return 0ull;
    };
    start();
    const std::uint64_t size = 1ull << 30;
    const auto before = peak_kib();
    { std::ofstream(local_ / "big.bin"); }
    fs::resize_file(local_ / "big.bin", size);
    ASSERT_TRUE(wait_for("uploaded big.bin", 1, 300s)) << ::testing::PrintToString(events());
    EXPECT_EQ(fs::file_size(site_ + "/big.bin"), size);
    EXPECT_LT((peak_kib() - before) * 1024, quillora::testing::resident_bound(std::size_t{128} << 20))
        << "bytes of resident memory more at the peak";
    fs::remove(site_ + "/big.bin");
}

class DirWatcherOnSftpOnlyAccount : public DirWatcherTest {
protected:
    const char* port_key() const override { return "SSH_SFTPONLY_PORT"; }
};

// Nothing of the watcher needs a shell on the server.
TEST_F(DirWatcherOnSftpOnlyAccount, FilesUploadWithTheirFolders) {
    start();
    write_text(local_ / "docs" / "deep" / "guide.md", "# guide");
    ASSERT_TRUE(wait_for("uploaded docs/deep/guide.md")) << ::testing::PrintToString(events());
    EXPECT_EQ(read_text(site_ + "/docs/deep/guide.md"), "# guide");
}

TEST_F(DirWatcherTest, OverFtpAFileUploadsWithItsFolder) {
    const std::string tag = "watch-ftp-" + std::to_string(::getpid());
    const fs::path root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag;
    fs::remove_all(root);
    fs::create_directories(root);
    struct stat owner {};
    ASSERT_EQ(::stat(peer("FTP_PYFTPD_ROOT").c_str(), &owner), 0);
    ASSERT_EQ(::lchown(root.c_str(), owner.st_uid, owner.st_gid), 0);
    auto connected = call("ftp_connect", json::serialize(testing::pyftpd.connect_args(false)));
    ASSERT_TRUE(connected.ok) << connected.error;
    const std::string ftp_id(json::parse(connected.json).as_string());

    // The local folder is reached through a link, as project folders often are.
    const fs::path link = dir_ / "link-to-local";
    fs::create_directory_symlink(local_, link);
    json::object args{{"sessionId", ftp_id}, {"localDir", link.string()}, {"remoteDir", "/" + tag + "/"}};
    auto started = call("sftp_start_dir_watcher", json::serialize(args));
    ASSERT_TRUE(started.ok) << started.error;
    auto record = json::parse(started.json).as_object();
    EXPECT_EQ(record.at("local_dir").as_string(), link.string());
    EXPECT_EQ(record.at("session_id").as_string(), ftp_id);
    write_text(local_ / "sub" / "page.html", "<p>ftp</p>");
    ASSERT_TRUE(wait_for("uploaded sub/page.html")) << ::testing::PrintToString(events());
    EXPECT_EQ(read_text(root / "sub" / "page.html"), "<p>ftp</p>");
    auto event = json::parse(app_.payloads("dir-watcher:event").back()).as_object();
    EXPECT_EQ(event.at("remote_path").as_string(), "/" + tag + "/sub/page.html");

    // A local name with a line break cannot smuggle a command to the server: it fails alone.
    std::this_thread::sleep_for(700ms);  // in a window of its own
    write_text(local_ / "x\r\nDELE page.html", "x");
    ASSERT_TRUE(wait_for("error x\r\nDELE page.html")) << ::testing::PrintToString(events());
    sentinel("after.txt");
    EXPECT_EQ(read_text(root / "sub" / "page.html"), "<p>ftp</p>");
    EXPECT_EQ(count_entries(root), 3u) << "sub, sub/page.html and after.txt";

    ASSERT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + json_quote(ftp_id) + "}").ok);
    EXPECT_TRUE(listed(ftp_id).empty());
    fs::remove_all(root);
}

}  // namespace
}  // namespace quillora::test
