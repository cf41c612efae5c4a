#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/oneshot.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// Short waits that keep losing the race against the sender: every value still arrives, whether it
// comes between two waits or as one ends.
TEST(OneshotWait, NoValueIsLostBetweenShortWaits) {
    int lost = 0;
    for (int i = 0; i < 500; ++i) {
        auto channel = std::make_shared<Oneshot<int>>(Runtime::get().workers(), 1);
        auto sent = std::make_shared<std::atomic<bool>>(false);
        std::thread sender([channel, sent, i] {
            // A sender late by a different amount each round, so that it lands at every point of a wait.
            std::this_thread::sleep_for(std::chrono::microseconds(100 + (i * 37) % 900));
            EXPECT_TRUE(channel->try_send(boost::system::error_code{}, i));
            sent->store(true);
        });
        // Short waits until the value is surely in the channel, then a few more: however late the
        // sender runs on a busy machine, a value it sent must be received.
        auto waiter = [](std::shared_ptr<Oneshot<int>> channel,
                         std::shared_ptr<std::atomic<bool>> sent) -> awaitable<std::optional<int>> {
            for (int after_send = 0; after_send < 50;) {
                const bool was_sent = sent->load();
                if (auto value = co_await receive_within<int>(*channel, 100us)) co_return value;
                if (was_sent) ++after_send;
            }
            co_return std::nullopt;
        };
        auto received = asio::co_spawn(Runtime::get().workers(), waiter(channel, sent), asio::use_future).get();
        sender.join();
        if (received != i) ++lost;
    }
    EXPECT_EQ(lost, 0);
}

TEST(OneshotWait, LimitPassesWithoutAValue) {
    auto channel = std::make_shared<Oneshot<int>>(Runtime::get().workers(), 1);
    auto waited = asio::co_spawn(Runtime::get().workers(), receive_within<int>(*channel, 20ms), asio::use_future);
    EXPECT_EQ(waited.get(), std::nullopt);
    // The channel still takes the value afterwards.
    EXPECT_TRUE(channel->try_send(boost::system::error_code{}, 7));
    auto later = asio::co_spawn(Runtime::get().workers(), receive_within<int>(*channel, 20ms), asio::use_future);
    EXPECT_EQ(later.get(), 7);
}

}  // namespace
}  // namespace quillora
