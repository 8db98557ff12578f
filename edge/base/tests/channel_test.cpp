#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace dravon::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsDisconnectionAfterDraining) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv().error(), RecvError::kDisconnected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kDisconnected);
}

TEST(Channel, TryRecvAndDeadline) {
  auto [tx, rx] = bounded<std::string>(8);
  EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms).error(), RecvError::kTimeout);
  ASSERT_TRUE(tx.send("x"));
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms), "x");
}

TEST(Channel, CopiedSendersKeepTheChannelOpenUntilTheLastIsDropped) {
  auto [tx, rx] = unbounded<int>();
  {
    Sender<int> copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::kEmpty);
    ASSERT_TRUE(copy.send(7));
  }
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv().error(), RecvError::kDisconnected);
}

TEST(Channel, FullBoundedChannelHoldsTheSenderUntilRoomIsMade) {
  auto [tx, rx] = one_slot<int>();
  ASSERT_TRUE(tx.send(1));
  auto second = std::async(std::launch::async, [&tx] { return tx.send(2).has_value(); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, DroppingTheReceiverWakesAndFailsABlockedSender) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::promise<void> started;
  auto blocked = std::async(std::launch::async, [&] {
    started.set_value();
    return tx.send(2);
  });
  started.get_future().wait();
  { auto gone = std::move(rx); }
  const auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), 2);  // the value comes back
  EXPECT_FALSE(tx.connected());
  EXPECT_FALSE(tx.send(3));
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = bounded<int>(8);
  constexpr int kPerThread = 1000;
  std::vector<std::jthread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([sender = tx]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        if (!sender.send(1)) return;
      }
    });
  }
  { auto gone = std::move(tx); }
  int total = 0;
  while (auto v = rx.recv()) total += *v;
  EXPECT_EQ(total, 4 * kPerThread);
}

}  // namespace
}  // namespace dravon::channel
