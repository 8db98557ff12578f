/*
 * Exercises a channel's two ends through its bounded, unbounded and one-slot forms: order of
 * delivery, held senders, disconnection from either side and the return of spent values. An end is
 * dropped by moving it into a local of an inner block, since a structured binding cannot be
 * destroyed early itself. Tests with threads use promises to learn that a thread has started; that
 * does not prove it is already held in send, so their checks hold in either case.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dravon::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsDisconnectionAfterDraining) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  // Values sent before the last sender went are still delivered; the disconnection shows after the
  // third.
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
    // The copy alone keeps the channel open, so an empty queue reads as kEmpty rather than
    // kDisconnected.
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
  // The timeout means send(2) has not returned while 1 fills the slot. A thread slow to start
  // gives the same result, so load cannot fail this line.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, TakingSeveralAtOnceKeepsTheirOrderAndWakesEveryHeldSender) {
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  Sender<int> other = tx;
  std::promise<void> third_started;
  std::promise<void> fourth_started;
  auto third = std::async(std::launch::async, [&] {
    third_started.set_value();
    return tx.send(3).has_value();
  });
  auto fourth = std::async(std::launch::async, [&] {
    fourth_started.set_value();
    return other.send(4).has_value();
  });
  third_started.get_future().wait();
  fourth_started.get_future().wait();
  // Asking for 5 returns the 2 present instead of waiting. Neither 3 nor 4 can be among them, as
  // the capacity of 2 was used up before the threads began.
  EXPECT_EQ(rx.try_recv_up_to(5), (std::vector<int>{1, 2}));
  // Two slots were made at once: both held senders get through without a further take.
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fourth.wait_for(5s), std::future_status::ready);
  // Taken one by one (which frees any sender still held), 3 and 4 in whichever order they came.
  const std::vector<int> first = rx.try_recv_up_to(1);
  ASSERT_EQ(first.size(), 1U);
  const auto second = rx.recv_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(second);
  // The two threads race, so only the sum is fixed: 3 + 4 = 7.
  EXPECT_EQ(first[0] + *second, 7);
  EXPECT_TRUE(third.get());
  EXPECT_TRUE(fourth.get());
  EXPECT_TRUE(rx.try_recv_up_to(5).empty());
}

TEST(Channel, SpentValuesGoBackToTheSendersUpToTheCapacity) {
  auto [tx, rx] = bounded<std::string>(2);
  EXPECT_EQ(tx.reused(), "");
  rx.give_back({"a", "b", "c"});
  // At most the capacity is kept, and a kept value comes back once.
  std::vector<std::string> reused{tx.reused(), tx.reused(), tx.reused()};
  // Sorting makes the check independent of the order in which kept values return. With a capacity
  // of 2, "c" is not kept and the third call yields an empty string.
  std::ranges::sort(reused);
  EXPECT_EQ(reused, (std::vector<std::string>{"", "a", "b"}));
  auto [unbounded_tx, unbounded_rx] = unbounded<std::string>();
  unbounded_rx.give_back({"f"});
  EXPECT_EQ(unbounded_tx.reused(), "");
}

TEST(Channel, SpentValuesAreReleasedWithTheLastSender) {
  auto [tx, rx] = bounded<std::shared_ptr<int>>(4);
  const auto kept = std::make_shared<int>(1);
  rx.give_back({kept});
  // One count is the local pointer, the other the copy the channel keeps for its senders.
  EXPECT_EQ(kept.use_count(), 2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(kept.use_count(), 1);
  // With no sender left to reuse it, a value given back is not kept, so the count stays at 1.
  rx.give_back({kept});
  EXPECT_EQ(kept.use_count(), 1);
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
  // Whether send(2) was already held or began after the drop, the full slot keeps it from
  // succeeding.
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
    // Each thread owns a copy of the sender, released when the thread ends. The original is
    // dropped before the loop below, or recv would wait forever after the last value.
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
