#include <gtest/gtest.h>

#include <future>

#include "sftp/transfer/stripes.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Part = WriteStripeParts::Part;

std::future<std::optional<Part>> next_of(WriteStripeParts& parts) {
    return asio::co_spawn(Runtime::get().workers(), parts.next(), asio::use_future);
}

bool waits(std::future<std::optional<Part>>& part) { return part.wait_for(50ms) == std::future_status::timeout; }

void expect_part(std::future<std::optional<Part>>& got, std::uint64_t from, std::uint64_t until) {
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto part = got.get();
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->from, from);
    EXPECT_EQ(part->until, until);
}

// Parts go out in order, each only while its end lies within `ahead` of the acknowledged prefix;
// bytes acknowledged beyond a gap move nothing until the gap is filled.
TEST(WriteStripeParts, APartStartsOnlyWithinReachOfTheAcknowledgedPrefix) {
    WriteStripeParts parts(100, 200, 10, 30, 5);
    for (std::uint64_t from : {100, 110, 120}) {
        auto part = next_of(parts);
        expect_part(part, from, from + 10);
    }
    auto fourth = next_of(parts);
    EXPECT_TRUE(waits(fourth));
    EXPECT_EQ(parts.acknowledged({110, 120}, 10), 0u);  // beyond the gap at 100
    EXPECT_TRUE(waits(fourth));
    EXPECT_EQ(parts.acknowledged({100, 110}, 4), 4u);
    EXPECT_EQ(parts.prefix(), 104u);
    EXPECT_TRUE(waits(fourth));
    EXPECT_EQ(parts.acknowledged({100, 110}, 6), 16u);  // the gap filled: both parts count
    expect_part(fourth, 130, 140);
    EXPECT_EQ(parts.prefix(), 120u);
}

// The file's last WRITE goes out only once every byte before it was acknowledged, and nothing
// goes out past the end.
TEST(WriteStripeParts, TheTailWaitsForEveryByteBeforeIt) {
    WriteStripeParts parts(0, 25, 10, 100, 4);
    auto a = next_of(parts);
    expect_part(a, 0, 10);
    auto b = next_of(parts);
    expect_part(b, 10, 20);
    auto c = next_of(parts);
    expect_part(c, 20, 21);  // the body stops short of the tail
    auto tail = next_of(parts);
    EXPECT_TRUE(waits(tail));
    parts.acknowledged({0, 10}, 10);
    parts.acknowledged({20, 21}, 1);
    EXPECT_TRUE(waits(tail));
    parts.acknowledged({10, 20}, 10);
    expect_part(tail, 21, 25);
    auto after = next_of(parts);
    ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(after.get().has_value());
    parts.acknowledged({21, 25}, 4);
    EXPECT_EQ(parts.prefix(), 25u);
}

// A stop wakes a waiting session with no part; a source that ends inside a part (a file whose
// end was not known) completes that part at its end and starts none past it.
TEST(WriteStripeParts, StopAndAnEarlyEndLeaveNoPartToTake) {
    {
        WriteStripeParts parts(0, std::nullopt, 10, 10);
        auto first = next_of(parts);
        expect_part(first, 0, 10);
        auto waiting = next_of(parts);
        EXPECT_TRUE(waits(waiting));
        parts.stop();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiting.get().has_value());
        EXPECT_TRUE(parts.stopped());
    }
    {
        WriteStripeParts parts(0, std::nullopt, 10, 20);
        auto first = next_of(parts);
        expect_part(first, 0, 10);
        auto second = next_of(parts);
        expect_part(second, 10, 20);
        auto waiting = next_of(parts);
        EXPECT_TRUE(waits(waiting));
        parts.acknowledged({10, 20}, 4);
        parts.ends_at(14);
        parts.acknowledged({0, 10}, 10);
        EXPECT_EQ(parts.prefix(), 14u);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiting.get().has_value());
    }
}

}  // namespace
}  // namespace quillora
