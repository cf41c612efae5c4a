#include "core/growing_file.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;

// What an upload at the file's current end is told, after the download's story so far.
TEST(GrowingFile, TheReaderAtTheEndIsToldMoreTheEndOrWhyNot) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> grew;  // 0 starts an attempt
        bool whole;
        std::uint64_t offset;
        std::optional<bool> more;  // nullopt: a failure
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"bytes beyond the reader", {0, 10}, true, 5, true},
        {"the whole file read", {0, 10}, true, 10, false},
        {"an empty file", {0}, true, 0, false},
        {"the download failed", {0, 10}, false, 10, std::nullopt, "The download failed"},
        {"a second attempt", {0, 10, 0, 4}, true, 2, std::nullopt, kDownloadStartedOver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        GrowingFile file;
        for (auto written : c.grew) file.grew(written);
        file.ended(c.whole);
        auto more = file.more_after(c.offset);
        if (c.more) {
            ASSERT_TRUE(more.has_value()) << more.error();
            EXPECT_EQ(*more, *c.more);
        } else {
            ASSERT_FALSE(more.has_value());
            EXPECT_EQ(more.error(), c.error);
        }
    }
}

// Several uploads wait at once, on tasks and on a blocking thread: each one wakes when the
// download, on a thread of its own, writes past it or ends.
TEST(GrowingFile, EveryWaiterWakesWhenTheDownloadMovesOn) {
    auto file = std::make_shared<GrowingFile>();
    file->grew(0);
    auto waiter = [](std::shared_ptr<GrowingFile> file, std::uint64_t offset) -> awaitable<GrowingFile::Seen> {
        co_return co_await file->async_wait_past(offset);
    };
    auto near = asio::co_spawn(Runtime::get().workers(), waiter(file, 0), asio::use_future).share();
    auto far = asio::co_spawn(Runtime::get().workers(), waiter(file, 100), asio::use_future);
    auto blocked = std::async(std::launch::async, [file] { return file->wait_past(100); });
    // All three wait before the download moves.
    for (int i = 0; i < 3000 && file->waiting() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(file->waiting(), 3u);
    std::thread download([file, near] {
        file->grew(50);
        // The growth alone wakes the near one; only then does the download end.
        near.wait_for(30s);
        file->ended(true);
    });
    const auto seen_near = near.get();
    EXPECT_EQ(seen_near.written, 50u);
    EXPECT_FALSE(seen_near.ended) << "woken by the end, not by the growth";
    for (auto seen : {far.get(), blocked.get()}) {
        EXPECT_EQ(seen.written, 50u);
        EXPECT_TRUE(seen.ended);
        EXPECT_TRUE(seen.whole);
        EXPECT_FALSE(seen.restarted);
    }
    download.join();
}

}  // namespace
}  // namespace quillora
