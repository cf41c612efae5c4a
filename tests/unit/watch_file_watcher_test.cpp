// The inotify file watcher: each way a file can change is reported on the right name, a flat
// watch stays out of subfolders, a recursive one follows folders made or moved in later.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/file_watcher.hpp"
#include "support/local_tools.hpp"

namespace quillora::platform {
namespace {

namespace fs = std::filesystem;
using Kind = FileChangeKind;
using test::TempDir;

// What the watcher reported, waited for on the test's side.
class Seen {
public:
    FileWatchHandler handler() {
        return [this](const Result<FileChange>& change) {
            std::lock_guard guard(mutex_);
            if (change)
                for (const auto& path : change->paths) changes_.emplace_back(change->kind, path);
            else
                ++errors_;
            changed_.notify_all();
        };
    }
    // Whether (kind, path) came, waiting a while for it.
    bool wait_for(Kind kind, const fs::path& path) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return holds(kind, path); });
    }
    bool holds(Kind kind, const fs::path& path) const {
        for (const auto& [k, p] : changes_)
            if (k == kind && p == path) return true;
        return false;
    }
    bool mentions(const fs::path& path) {
        std::lock_guard guard(mutex_);
        for (const auto& change : changes_)
            if (change.second == path) return true;
        return false;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        changes_.clear();
    }
    int errors() {
        std::lock_guard guard(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Kind, fs::path>> changes_;
    int errors_ = 0;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct FileWatcherTest : ::testing::Test {
    TempDir dir;
    fs::path watched = dir.path / "watched";
    fs::path outside = dir.path / "outside";
    Seen seen;
    std::unique_ptr<FileWatcher> watcher;

    void SetUp() override {
        fs::create_directories(watched / "sub");
        fs::create_directories(outside);
        write(watched / "file.txt", "one");
    }
    void start(bool recursive) {
        auto made = FileWatcher::create(seen.handler());
        ASSERT_TRUE(made) << made.error();
        watcher = std::move(*made);
        ASSERT_TRUE(watcher->watch(watched, recursive));
    }
    // Events of one watcher come in order: once this one is seen, nothing before it is still due.
    void settle(const std::string& name) {
        write(watched / name, "x");
        ASSERT_TRUE(seen.wait_for(Kind::Create, watched / name));
    }
};

TEST_F(FileWatcherTest, EveryWayOfChangingAFileIsReportedOnItsName) {
    start(false);
    const fs::path file = watched / "file.txt";
    const fs::path temporary = watched / ".file.txt.swp";
    // Each case looks only at what came since its own act (the empty act reads its predecessor's).
    struct Case {
        const char* name;
        std::function<void()> act;
        Kind kind;
        fs::path path;
    } cases[] = {
        {"a write in place", [&] { write(file, "two"); }, Kind::Modify, file},
        {"a new file", [&] { write(watched / "new.txt", "n"); }, Kind::Create, watched / "new.txt"},
        {"the temporary file of a save", [&] { write(temporary, "three"); }, Kind::Create, temporary},
        {"renamed over the file: its new name", [&] { fs::rename(temporary, file); }, Kind::Modify, file},
        {"the same rename: its old name", nullptr, Kind::Modify, temporary},
        {"a mode change", [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }, Kind::Modify,
         file},
        {"moved in from elsewhere",
         [&] {
             write(outside / "in.txt", "i");
             fs::rename(outside / "in.txt", watched / "in.txt");
         },
         Kind::Modify, watched / "in.txt"},
        {"moved away", [&] { fs::rename(watched / "in.txt", outside / "in.txt"); }, Kind::Modify, watched / "in.txt"},
        {"removed", [&] { fs::remove(watched / "new.txt"); }, Kind::Remove, watched / "new.txt"},
    };
    for (const auto& c : cases) {
        if (c.act) {
            seen.clear();
            c.act();
        }
        EXPECT_TRUE(seen.wait_for(c.kind, c.path)) << c.name;
    }
    EXPECT_EQ(seen.errors(), 0);
}

TEST_F(FileWatcherTest, AFlatWatchStaysOutOfSubfolders) {
    start(false);
    write(watched / "sub/inner.txt", "deep");
    fs::create_directory(watched / "later");
    write(watched / "later/x.txt", "x");
    settle("sentinel");
    EXPECT_TRUE(seen.holds(Kind::Create, watched / "later"));
    EXPECT_FALSE(seen.mentions(watched / "sub/inner.txt"));
    EXPECT_FALSE(seen.mentions(watched / "later/x.txt"));
}

TEST_F(FileWatcherTest, ARecursiveWatchFollowsFoldersMadeOrMovedInLater) {
    fs::create_directories(outside / "tree/a");
    write(outside / "tree/a/b.txt", "held before the move");
    start(true);

    write(watched / "sub/inner.txt", "deep");
    EXPECT_TRUE(seen.wait_for(Kind::Create, watched / "sub/inner.txt"));
    fs::create_directories(watched / "made/deeper");
    write(watched / "made/deeper/c.txt", "c");
    EXPECT_TRUE(seen.wait_for(Kind::Create, watched / "made/deeper/c.txt"));
    // What a folder moved in already holds gives no event of its own: it is reported as created.
    fs::rename(outside / "tree", watched / "tree");
    EXPECT_TRUE(seen.wait_for(Kind::Create, watched / "tree/a/b.txt"));
    write(watched / "tree/a/b.txt", "changed");
    EXPECT_TRUE(seen.wait_for(Kind::Modify, watched / "tree/a/b.txt"));
}

TEST_F(FileWatcherTest, NoReportComesOnceTheWatcherIsGone) {
    start(false);
    settle("first");
    watcher.reset();
    seen.clear();
    write(watched / "file.txt", "after");
    write(watched / "later.txt", "after");
    auto again = FileWatcher::create(seen.handler());
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->watch(watched, false));
    write(watched / "sentinel", "x");
    ASSERT_TRUE(seen.wait_for(Kind::Create, watched / "sentinel"));
    EXPECT_FALSE(seen.mentions(watched / "later.txt"));
    EXPECT_FALSE(seen.mentions(watched / "file.txt"));
}

TEST(FileWatcher, AFolderThatCannotBeWatchedFailsWithTheSystemsText) {
    Seen seen;
    auto made = FileWatcher::create(seen.handler());
    ASSERT_TRUE(made);
    auto missing = (*made)->watch("/nonexistent/quillora-folder", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace quillora::platform
