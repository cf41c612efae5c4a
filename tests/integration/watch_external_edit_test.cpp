// External editing against the peers' sshd, with fake editors first on PATH that record their
// arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/fake_editors.hpp"
#include "support/ftp_peers.hpp"
#include "support/local_tools.hpp"
#include "support/ssh_fixture.hpp"
#include "watch/editor.hpp"
#include "watch/external_edit_store.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;

TEST(ExternalEditNames, SanitizerAndEditorAliases) {
    struct Case {
        const char* name;
        const char* expected;
    } names[] = {{"a:b.txt", "ab.txt"}, {" ..notes.. ", "notes"}, {"???", "fallback"}, {"../x", "x"}, {"a .", "a "}};
    for (const auto& c : names) EXPECT_EQ(sanitize_path_component(c.name, "fallback"), c.expected) << c.name;
    struct Editor {
        std::optional<std::string> preference;
        std::optional<std::string> command;
    } editors[] = {{"  zed ", "zed"},         {"vscode", "code"},   {"VSCode", "VSCode"},        {"sublime", "subl"},
                   {"default", std::nullopt}, {"  ", std::nullopt}, {std::nullopt, std::nullopt}};
    // No command means that no particular editor is asked for, which holds for "default", a blank
    // preference and a missing one alike. Aliases match by exact case: "vscode" becomes "code",
    // but "VSCode" passes through unchanged. The "-" only labels a missing preference in a failure
    // message.
    for (const auto& e : editors) EXPECT_EQ(editor_command(e.preference), e.command) << e.preference.value_or("-");
}

// Shared base for the edit tests. Status events gather in app_ and editor starts in the fake
// editors' logs, and both counts run on through a test, so each expected number is a total and not
// the number since the last check.
class ExternalEditTest : public RemoteFixture {
protected:
    // `starts` is the total number of starts expected in that editor's log so far: a second start
    // is asked for as 2 and returns the lines of both.
    std::string editor_log(const std::string& name, std::size_t starts) { return editors_.log(name, starts); }

    // An edit on the test's session, or on `session`.
    json::object start(const std::string& relative, const std::string& editor = "code",
                       const std::string& session = {}) {
        json::object args{{"sessionId", session.empty() ? id_ : session},
                          {"remotePath", path(relative)},
                          {"preferredEditor", editor}};
        auto reply = call("sftp_start_external_edit", json::serialize(args));
        // A non-fatal check, because ASSERT_TRUE cannot be used in a function that returns a
        // value. After a failure the caller gets an empty object, and its first at() throws and
        // ends the test.
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_object() : json::object{};
    }
    std::vector<std::string> statuses() { return edit_statuses(app_); }
    // `count` is the total since the fixture began or app_ was last cleared. An upload adds two
    // statuses, "syncing" and then "synced" or "error", so a second cycle is awaited with 4.
    bool wait_for_statuses(std::size_t count) { return wait_for_edit_statuses(app_, count); }

    FakeEditors editors_{"quillora-edit-rt"};
};

TEST_F(ExternalEditTest, StartStagesTheFileRunsTheEditorAndReusesTheEdit) {
    write_file("notes.txt", "remote text");
    auto record = start("notes.txt");
    const std::string local(record.at("local_path").as_string());
    EXPECT_EQ(record.at("status").as_string(), "watching");
    EXPECT_EQ(record.at("filename").as_string(), "notes.txt");
    EXPECT_EQ(read_local(local), "remote text");
    // The fake editor logs its argument on a line of its own, so this also shows that it received
    // the path of the staged copy and nothing else.
    EXPECT_EQ(editor_log("code", 1), local + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Two levels up from the copy is the session's folder: each edit has a folder of its own
    // inside it. Mode 0700 there keeps other accounts from reaching any copy below.
    ASSERT_EQ(::stat(fs::path(local).parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The server's text now differs from the copy, so a second download would show up in the
    // copy's content below.
    write_file("notes.txt", "changed on the server");
    auto again = start("notes.txt");
    EXPECT_EQ(again.at("id"), record.at("id"));
    EXPECT_EQ(editor_log("code", 2), local + "\n" + local + "\n");
    EXPECT_EQ(read_local(local), "remote text");  // nothing downloaded

    auto unknown = call("sftp_start_external_edit", R"({"sessionId":"nope","remotePath":"/x"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Session 'nope' not found");
}

TEST_F(ExternalEditTest, SavesUploadOncePerBurstAndByRename) {
    write_file("a.txt", "v0");
    auto record = start("a.txt");
    const fs::path local(std::string(record.at("local_path").as_string()));
    // Each temporary stream truncates, writes and closes the file within its own statement, so
    // these are three complete saves. They fall well inside the settling time, and one upload
    // carries the last text, "v3".
    for (const char* text : {"v1", "v2", "v3"}) std::ofstream(local) << text;
    ASSERT_TRUE(wait_for_statuses(2));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing", "synced"}));
    EXPECT_EQ(read_local(path("a.txt")), "v3");

    // An editor that writes a temporary file and renames it over the copy.
    std::ofstream(local.parent_path() / ".a.txt.tmp") << "renamed in";
    // The rename puts a different file under the watched name. A watch tied to the original file,
    // not to its name, would miss this save.
    fs::rename(local.parent_path() / ".a.txt.tmp", local);
    ASSERT_TRUE(wait_for_statuses(4));
    EXPECT_EQ(read_local(path("a.txt")), "renamed in");
    auto listed = remote("sftp_list_active_external_edits");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(json::parse(listed.json).as_array().at(0).as_object().at("status").as_string(), "synced");

    // After the stop, saves send nothing and the copy is gone.
    auto stopped = call("sftp_stop_external_edit", "{\"editId\":" + json_quote(record.at("id").as_string()) + "}");
    ASSERT_TRUE(stopped.ok);
    EXPECT_FALSE(fs::exists(local.parent_path()));
    EXPECT_FALSE(fs::exists(local.parent_path().parent_path()));  // the session's last edit
    // The stop removed these folders. Making the same path again gives a watch that had survived
    // something to react to.
    fs::create_directories(local.parent_path());
    std::ofstream(local) << "after the stop";
    // More than the settling time (600 ms), in which an edit still watched would upload.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(statuses().size(), 4u);
    EXPECT_EQ(read_local(path("a.txt")), "renamed in");
}

TEST_F(ExternalEditTest, LostSessionGivesAnErrorAndADisconnectKeepsUnsyncedCopies) {
    write_file("b.txt", "v0");
    auto record = start("b.txt");
    const fs::path local(std::string(record.at("local_path").as_string()));
    const std::string edit_id(record.at("id").as_string());
    // The session leaves the map while the edit lives: the upload has nowhere to go.
    auto held = withdraw_session();
    std::ofstream(local) << "unsaved work";
    ASSERT_TRUE(wait_for_statuses(2));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing", "error"}));
    // The failure is kept in the edit's record as well as sent as an event, so it can still be
    // read afterwards.
    auto edit = get_external_edit(state_, edit_id);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->error, "Connection dropped or session closed");
    // A retry looks for the session again, and fails with the same message as long as the session
    // is withdrawn.
    auto retry = call("sftp_retry_external_edit_upload", "{\"editId\":" + json_quote(edit_id) + "}");
    EXPECT_EQ(retry.error, "Connection dropped or session closed");
    // The session must be back in the map before the disconnect below, which finds it by its id.
    restore_session(std::move(held));

    auto disconnected = call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}");
    ASSERT_TRUE(disconnected.ok);
    // The record is gone although the file stays: the disconnect ends the edit, but a copy whose
    // upload failed holds the only version of the user's work. The warning in the log tells where
    // it is.
    EXPECT_TRUE(list_external_edits(state_, std::nullopt).empty());
    EXPECT_EQ(read_local(local.string()), "unsaved work");
    EXPECT_EQ(log_count("[WARN] [external-edit] Kept '" + local.string() + "'"), 1u);
}

// A save still on its way to a server that does not answer: the stop keeps the copy.
TEST_F(ExternalEditTest, AStopDuringAnUnsentSaveKeepsTheCopy) {
    // A server of its own, so that freezing it stalls this session alone and not the sshd that the
    // fixture's session uses.
    PrivateSshd server({}, "stalled-edit");
    const std::string stalled = connect_private(server);
    ASSERT_FALSE(stalled.empty());
    write_file("k.txt", "v0");
    const auto record = start("k.txt", "code", stalled);
    const fs::path local(std::string(record.at("local_path").as_string()));
    const std::string edit_id(record.at("id").as_string());
    std::shared_ptr<EditSyncState> sync;
    {
        // The shared_ptr is copied under the map's lock, so the flags can be polled afterwards
        // without the lock and stay valid even once the stop drops the watcher.
        std::lock_guard guard(state_.external_edit_watchers.lock);
        sync = state_.external_edit_watchers.value.at(edit_id)->sync;
    }
    // Frozen before the save, so the upload cannot complete however the timing falls.
    server.freeze();
    std::ofstream(local) << "not on the server yet";
    // Waiting out the settling pause or already uploading: either way not on the server.
    ASSERT_TRUE(eventually([&] { return sync->change_pending.load() || sync->uploading.load(); }));
    auto stopped = call("sftp_stop_external_edit", "{\"editId\":" + json_quote(edit_id) + "}");
    ASSERT_TRUE(stopped.ok);
    EXPECT_FALSE(get_external_edit(state_, edit_id));
    EXPECT_EQ(read_local(local.string()), "not on the server yet");
    EXPECT_EQ(log_count("[WARN] [external-edit] Kept '" + local.string() + "'"), 1u);
    server.thaw();
}

// The file and its folder are both made read-only, so the save can neither overwrite the file in
// place nor put a new one beside it. Both modes are put back before the retry.
TEST_F(ExternalEditTest, RetryAfterAServerFailureStoresSynced) {
    write_file("c.txt", "v0");
    auto record = start("c.txt");
    const std::string edit_id(record.at("id").as_string());
    ::chmod(path("c.txt").c_str(), 0444);
    ::chmod(remote_dir_.c_str(), 0555);
    std::ofstream(std::string(record.at("local_path").as_string())) << "v1";
    ASSERT_TRUE(wait_for_statuses(2));
    EXPECT_EQ(statuses().back(), "error");
    ::chmod(remote_dir_.c_str(), 0755);
    ::chmod(path("c.txt").c_str(), 0644);
    // Drops the "syncing" and "error" of the failed save, so that the list below holds only what
    // the retry sends: a single "synced", with no "syncing" before it.
    app_.clear();
    auto retry = call("sftp_retry_external_edit_upload", "{\"editId\":" + json_quote(edit_id) + "}");
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(statuses(), std::vector<std::string>{"synced"});
    EXPECT_EQ(get_external_edit(state_, edit_id)->status, "synced");
    EXPECT_EQ(read_local(path("c.txt")), "v1");
}

TEST_F(ExternalEditTest, EditorFallbacksAndARefusedStagingFolder) {
    write_file("d.txt", "d");
    auto record = start("d.txt", "VSCode");  // no alias: the opener takes over
    EXPECT_EQ(editor_log("xdg-open", 1), std::string(record.at("local_path").as_string()) + "\n");

    write_file("d2.txt", "d2");
    // A preference may also be the full path of a program, which is then run as it stands.
    auto by_path = start("d2.txt", (editors_.bin / "zed").string());
    const std::string d2(by_path.at("local_path").as_string());
    EXPECT_EQ(editor_log("zed", 1), d2 + "\n");
    write_file("d3.txt", "d3");
    auto by_alias = start("d3.txt", "  zed ");
    EXPECT_EQ(editor_log("zed", 2), d2 + "\n" + std::string(by_alias.at("local_path").as_string()) + "\n");

    // With the fake opener removed and PATH cut down to the fake editors' folder, neither
    // "nothere" nor a real opener of the machine can be found.
    fs::remove(editors_.bin / "xdg-open");
    ::setenv("PATH", editors_.bin.c_str(), 1);
    write_file("e.txt", "e");
    auto none = remote("sftp_start_external_edit", {{"remotePath", path("e.txt")}, {"preferredEditor", "nothere"}});
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.error.starts_with("Failed to open file in default app: ")) << none.error;
    ::setenv("PATH", (editors_.bin.string() + ":" + editors_.saved_path).c_str(), 1);

    // Ends the edits of all sessions first, so that no watch is left on the folders that are
    // deleted next.
    stop_external_edits(state_, std::nullopt);
    const fs::path root = external_edit_staging_root();
    fs::remove_all(root);
    fs::create_directories(root);
    // The staging root now exists but belongs to another user, and the start must refuse it.
    // Giving a folder away needs a privileged test process, hence the ASSERT.
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    auto refused = remote("sftp_start_external_edit", {{"remotePath", path("d.txt")}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("Failed to create staging directory: ")) << refused.error;
}

TEST_F(ExternalEditTest, OverFtpTheCopyIsStagedAndASaveUploadsIt) {
    // The process id keeps runs that share the FTP server's root out of each other's folders.
    const std::string tag = "edit-ftp-" + std::to_string(::getpid());
    const fs::path root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag;
    fs::remove_all(root);
    write_text(root / "f.txt", "ftp text");
    struct stat owner {};
    ASSERT_EQ(::stat(peer("FTP_PYFTPD_ROOT").c_str(), &owner), 0);
    // The test created these entries under its own account. They get the owner of the served root,
    // so that the server may read the file and later overwrite it.
    for (const fs::path& p : {root, root / "f.txt"}) ASSERT_EQ(::lchown(p.c_str(), owner.st_uid, owner.st_gid), 0);

    auto connected = call("ftp_connect", json::serialize(testing::pyftpd.connect_args(false)));
    ASSERT_TRUE(connected.ok) << connected.error;
    const std::string id(json::parse(connected.json).as_string());

    // The remote path starts at the server's root, so "/<tag>/f.txt" is root / "f.txt" on disk.
    json::object args{{"sessionId", id}, {"remotePath", "/" + tag + "/f.txt"}, {"preferredEditor", "code"}};
    auto started = call("sftp_start_external_edit", json::serialize(args));
    ASSERT_TRUE(started.ok) << started.error;
    auto record = json::parse(started.json).as_object();
    const std::string local(record.at("local_path").as_string());
    EXPECT_EQ(record.at("status").as_string(), "watching");
    EXPECT_EQ(read_local(local), "ftp text");
    EXPECT_EQ(editor_log("code", 1), local + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::ofstream(local) << "saved in the editor";
    ASSERT_TRUE(wait_for_statuses(2));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing", "synced"}));
    EXPECT_EQ(read_text(root / "f.txt"), "saved in the editor");
    fs::remove_all(root);
}

TEST_F(ExternalEditTest, StoppingOneOfTwoEditsKeepsTheSessionFolder) {
    write_file("one.txt", "1");
    write_file("two.txt", "2");
    auto first = start("one.txt");
    const fs::path one(std::string(first.at("local_path").as_string()));
    auto second = start("two.txt");
    const fs::path two(std::string(second.at("local_path").as_string()));
    // Both edits must share one session folder, or the checks below would not show that stopping
    // one spares the other.
    ASSERT_EQ(one.parent_path().parent_path(), two.parent_path().parent_path());
    auto stopped = call("sftp_stop_external_edit", "{\"editId\":" + json_quote(first.at("id").as_string()) + "}");
    ASSERT_TRUE(stopped.ok);
    EXPECT_FALSE(fs::exists(one.parent_path()));
    EXPECT_EQ(read_local(two.string()), "2");
    std::ofstream(two) << "2b";
    // The first edit never uploaded, so these two statuses can only come from the second, whose
    // watch outlived the stop.
    ASSERT_TRUE(wait_for_statuses(2));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing", "synced"}));
    EXPECT_EQ(read_local(path("two.txt")), "2b");
}

// Saves made while an upload is under way are covered by one more upload, not one each. The
// server stands still from the moment the first upload begins until all saves are made.
TEST_F(ExternalEditTest, SavesDuringASlowUploadGiveOneMoreCycle) {
    PrivateSshd server({}, "slow-edit");
    const std::string slow = connect_private(server);
    ASSERT_FALSE(slow.empty());
    write_file("s.txt", "v0");
    const fs::path local(std::string(start("s.txt", "code", slow).at("local_path").as_string()));
    // Atomic because the handler may run on another thread than the test's. exchange returns the
    // old value, so only the first status event freezes the server.
    std::atomic<bool> frozen{false};
    app_.on_event([&](const auto& e) {
        if (e.event == "external-edit:status" && !frozen.exchange(true)) server.freeze();
    });
    std::ofstream(local) << "v1";
    ASSERT_TRUE(wait_for_statuses(1));
    // Ten saves, "v2" to "v11", about 300 ms in all, made while the first upload is held up.
    for (int i = 2; i <= 11; ++i) {
        std::ofstream(local) << "v" << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // saves apart, as an editor makes them
    }
    // The watch takes in the last saves while the server still stands; nothing shows when it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.thaw();
    // Two cycles of two statuses: the upload that was held up, and one more for all the later
    // saves.
    ASSERT_TRUE(wait_for_statuses(4));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // in which a cycle per save would show
    // The handler refers to locals of this test, so it is removed before they go out of scope.
    app_.on_event(nullptr);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing", "synced", "syncing", "synced"}));
    EXPECT_EQ(read_local(path("s.txt")), "v11");
}

}  // namespace
}  // namespace quillora::test
