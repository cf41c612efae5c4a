/*
 * Checks how AppState answers for cancelled work and unknown sessions, and how stopping directory
 * watchers and external edits clears what it holds. Each test builds its own AppState, and the
 * watcher and edit tests put records straight into its maps before calling the stop functions.
 * They copy the running flags first, because stopping drops the map entries that lead to them. The
 * external-edit test also works in the real staging folder on disk.
 */
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "watch/dir_watcher_store.hpp"
#include "watch/external_edit_store.hpp"

namespace quillora {
namespace {

// The exemption hangs on the exact, case-sensitive prefix del- with its dash: del-1 escapes the
// cancel-all flag, while Del-1 and del do not. The deletion query ignores that flag for every id
// here.
TEST(Cancellation, DeletionIdsIgnoreTheCancelAllFlag) {
    AppState state;
    state.raise_cancel_all();
    struct Case {
        const char* id;
        bool transfer_cancelled;
    } cases[] = {{"t-1", true}, {"del-1", false}, {"Del-1", true}, {"del", true}, {"", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(state.is_transfer_cancelled(c.id), c.transfer_cancelled) << c.id;
        EXPECT_FALSE(state.is_deletion_cancelled(c.id)) << c.id;
    }
    // Cancelling by id has no such exemption: both queries see it, even for a deletion id.
    state.cancel_transfer("del-9");
    EXPECT_TRUE(state.is_transfer_cancelled("del-9"));
    EXPECT_TRUE(state.is_deletion_cancelled("del-9"));
}

TEST(Cancellation, AFlagTakenBeforeAResetStaysRaised) {
    AppState state;
    CancelFlag before = state.cancel_all_flag();
    EXPECT_EQ(before, state.cancel_all_flag());  // same object until a reset
    state.raise_cancel_all();
    state.cancel_transfer("t-1");
    // A reset installs a new flag instead of lowering the old one. Work that still holds the old
    // flag therefore stays cancelled, while work started afterwards begins with a lowered one.
    state.reset_cancellations();
    EXPECT_TRUE(before->load());
    EXPECT_FALSE(state.cancel_all_flag()->load());
    EXPECT_NE(before, state.cancel_all_flag());
    EXPECT_FALSE(state.is_transfer_cancelled("t-1"));
    EXPECT_FALSE(state.is_deletion_cancelled("t-1"));
}

TEST(SessionLookup, UnknownIdsAnswerNothing) {
    AppState state;
    EXPECT_EQ(state.get_ssh_session_blocking("ftp-1"), nullptr);
    EXPECT_EQ(state.get_ftp_session_blocking("abc"), nullptr);
    EXPECT_EQ(session_not_found("x"), "Session 'x' not found");
}

// Every watcher gets a status record, but only a running one gets a handle under the same id, so
// stopping must cope with a record that has no handle.
void add_watcher(AppState& state, const std::string& id, const std::string& session, bool running) {
    auto record = std::make_shared<DirWatcherStatus>();
    record->id = id;
    record->session_id = session;
    state.dir_watchers.value[id] = record;
    if (running) {
        auto handle = std::make_shared<DirWatcherHandle>();
        handle->id = id;
        state.dir_watcher_handles.value[id] = handle;
    }
}

TEST(DirWatchers, StoppingOneSessionLeavesTheOthers) {
    AppState state;
    add_watcher(state, "watch-1", "s1", true);
    add_watcher(state, "watch-2", "s1", false);
    add_watcher(state, "watch-3", "s2", true);
    auto running3 = state.dir_watcher_handles.value["watch-3"]->running;
    auto running1 = state.dir_watcher_handles.value["watch-1"]->running;
    stop_dir_watchers(state, std::string("s1"));
    EXPECT_FALSE(running1->load());
    EXPECT_TRUE(running3->load());
    EXPECT_EQ(state.dir_watchers.value.size(), 1u);
    EXPECT_TRUE(state.dir_watchers.value.contains("watch-3"));
    // No session id means all sessions, so this also stops watch-3, which the call for s1 left
    // running.
    stop_dir_watchers(state, std::nullopt);
    EXPECT_FALSE(running3->load());
    EXPECT_TRUE(state.dir_watchers.value.empty());
    EXPECT_TRUE(state.dir_watcher_handles.value.empty());
    EXPECT_EQ(remove_dir_watcher(state, "watch-3"), nullptr);
}

// The staging root must hold nothing else when this runs, since the root is removed only if it is
// empty and the test expects it gone at the end.
TEST(ExternalEdits, StoppingAllRemovesStagedCopiesAndAnEmptyStagingFolder) {
    namespace fs = std::filesystem;
    AppState state;
    fs::path root = external_edit_staging_root();
    fs::path edit_dir = root / "sess" / "ext-0000abcd";
    fs::create_directories(edit_dir);
    {
        std::FILE* f = std::fopen((edit_dir / "a.txt").c_str(), "w");
        std::fclose(f);
    }
    auto record = std::make_shared<ExternalEditRecord>();
    record->id = "ext-0000abcd";
    record->session_id = "sess";
    state.external_edits.value[record->id] = record;
    auto watch = std::make_shared<ExternalEditWatch>();
    watch->id = record->id;
    watch->local_path = edit_dir / "a.txt";
    auto running = watch->running;
    state.external_edit_watchers.value[record->id] = watch;

    // A session without edits must leave the record of sess alone.
    stop_external_edits(state, std::string("other"));
    EXPECT_EQ(state.external_edits.value.size(), 1u);
    stop_external_edits(state, std::nullopt);
    EXPECT_FALSE(running->load());
    EXPECT_TRUE(state.external_edits.value.empty());
    EXPECT_TRUE(state.external_edit_watchers.value.empty());
    EXPECT_FALSE(fs::exists(edit_dir));
    EXPECT_FALSE(fs::exists(root));            // empty, so removed
    stop_external_edits(state, std::nullopt);  // a second clean-up finds nothing
}

}  // namespace
}  // namespace quillora
