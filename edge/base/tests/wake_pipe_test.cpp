#include "base/wake_pipe.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace dravon {
namespace {

using namespace std::chrono_literals;
TEST(WakePipe, AWaitEndsOnItsDescriptorOnTheWakeOrAtItsDeadline) {
  auto pipe = WakePipe::create();
  ASSERT_TRUE(pipe.has_value());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);

  // Nothing ready: the deadline ends it.
  EXPECT_EQ(pipe->wait(ends[0], POLLIN, std::chrono::steady_clock::now() + 20ms), 0);
  EXPECT_FALSE(pipe->woken());

  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_EQ(pipe->wait(ends[0], POLLIN, std::nullopt), POLLIN);

  // A wait without a deadline, woken from another thread; every later wait returns at once.
  char byte;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1);
  auto waiting =
      std::async(std::launch::async, [&] { return pipe->wait(ends[0], POLLIN, std::nullopt); });
  pipe->wake();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_TRUE(pipe->woken());
  EXPECT_EQ(pipe->wait(-1, 0, std::nullopt), 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace dravon
