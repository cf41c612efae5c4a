// The folder queue the FTP crawl's workers share: a taken folder holds its place until its claim
// ends, merged or not, so a worker that fails mid-listing never leaves the others waiting, and
// a stop ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "ftp/crawl.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

FtpCrawlFolder folder(const std::string& path) { return {"/r", "/r", "/dl/r", path}; }

// A wait that does not end within this is a hang, not slowness.
constexpr auto kHang = 60s;

template <class T>
T finish(std::future<T>& waiting) {
    if (waiting.wait_for(kHang) != std::future_status::ready) {
        ADD_FAILURE() << "a waiting worker never learnt the walk is over";
        std::abort();  // the waiter cannot be joined
    }
    return waiting.get();
}

TEST(FtpCrawlWork, AClaimThatEndsGivesItsPlaceBackAndTheWaitersLearnTheWalkIsComplete) {
    enum class End { DroppedUnmerged, MergedEmpty };
    for (End end : {End::DroppedUnmerged, End::MergedEmpty}) {
        SCOPED_TRACE(static_cast<int>(end));
        FtpCrawlWork work([] { return false; });
        work.state.queue.push_back(folder("/r"));
        auto claim = work.take();
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->folder.remote_dir, "/r");
        auto waiter = std::async(std::launch::async, [&work] { return work.take().has_value(); });
        auto idle = std::async(std::launch::async, [&work] { return work.wait_for_folder(); });
        if (end == End::DroppedUnmerged) {
            // As when the worker holding it throws before it merges.
            claim.reset();
        } else {
            work.merge(std::move(*claim), {}, {}, [] {});
            claim.reset();
        }
        EXPECT_FALSE(finish(waiter));
        EXPECT_FALSE(finish(idle));
        EXPECT_EQ(work.state.active_workers, 0u);
    }
}

TEST(FtpCrawlWork, MergedSubfoldersGoToAWaitingWorkerAndTheWalkEndsWithTheLastClaim) {
    FtpCrawlWork work([] { return false; });
    work.state.queue.push_back(folder("/r"));
    auto first = work.take();
    ASSERT_TRUE(first);
    auto second = std::async(std::launch::async, [&work] { return work.take(); });
    int reported = 0;
    work.merge(std::move(*first), {{"/r/f", "/dl/r/f", "f", 3}}, {{{"/r/sub", "/dl/r/sub", "sub"}, folder("/r/sub")}},
               [&] { ++reported; });
    first.reset();
    auto taken = finish(second);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->folder.remote_dir, "/r/sub");
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(work.state.directory_count, 1u);
    ASSERT_EQ(work.state.files.size(), 1u);
    EXPECT_EQ(work.state.files[0].remote_path, "/r/f");
    ASSERT_EQ(work.state.directories.size(), 1u);
    EXPECT_EQ(work.state.directories[0].remote_path, "/r/sub");

    // The sub-folder's claim is still open: a third worker waits until it ends.
    auto third = std::async(std::launch::async, [&work] { return work.take().has_value(); });
    taken.reset();
    EXPECT_FALSE(finish(third));
    EXPECT_EQ(work.state.active_workers, 0u);
}

TEST(FtpCrawlWork, AStopEndsEveryWaitWhileAFolderIsStillBeingListed) {
    std::atomic<bool> stopped{false};
    FtpCrawlWork work([&stopped] { return stopped.load(); });
    work.state.queue.push_back(folder("/r"));
    auto slow = work.take();
    ASSERT_TRUE(slow);
    auto waiter = std::async(std::launch::async, [&work] { return work.take().has_value(); });
    auto idle = std::async(std::launch::async, [&work] { return work.wait_for_folder(); });
    // Raised as the cancel-all flag is: without a wake-up.
    stopped = true;
    EXPECT_FALSE(finish(waiter));
    EXPECT_FALSE(finish(idle));
    work.state.queue.push_back(folder("/r/late"));
    EXPECT_FALSE(work.take()) << "nothing is handed out once stopping";
}

}  // namespace
}  // namespace quillora
