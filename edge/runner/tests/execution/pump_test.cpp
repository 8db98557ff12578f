// The pump's timers as decisions on instants.
#include "execution/pump.hpp"

#include <gtest/gtest.h>

namespace dravon::execution_loop {
namespace {

using namespace std::chrono_literals;

TEST(RetryWaitInWindow, SpacingUntilTheWindowClosesThenWhatIsLeft) {
  const Instant first{};
  struct Case {
    std::chrono::milliseconds elapsed;
    std::optional<std::chrono::milliseconds> wait;
  };
  // The entry renewal: 1 s apart within 20 s.
  const std::vector<Case> renewal = {
      {0ms, 1000ms},   {18'999ms, 1000ms},       {19'000ms, 1000ms},       {19'400ms, 600ms},
      {19'999ms, 1ms}, {20'000ms, std::nullopt}, {45'000ms, std::nullopt},
  };
  for (const Case& c : renewal) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(retry_wait_in_window(first, first + c.elapsed, 20s, 1000ms), c.wait);
  }
  // Session pinning: 2 s apart within 25 s, so a try at 24 s waits only the last second.
  EXPECT_EQ(retry_wait_in_window(first, first + 24s, 25s, 2000ms), 1000ms);
  EXPECT_EQ(retry_wait_in_window(first, first + 25s, 25s, 2000ms), std::nullopt);
  // A part of a millisecond left still waits for it.
  EXPECT_EQ(retry_wait_in_window(first, first + 24'999'500us, 25s, 2000ms), 1ms);
}

TEST(StatusCheckDue, EveryFiveSecondsUntilATerminalReportFailed) {
  PumpState state = PumpState::entering(Instant{}, "m", std::nullopt);
  EXPECT_FALSE(status_check_due(state, Instant{} + 4999ms));
  EXPECT_TRUE(status_check_due(state, Instant{} + 5s));
  state.terminal_report.failed = true;
  EXPECT_FALSE(status_check_due(state, Instant{} + 60s));
}

}  // namespace
}  // namespace dravon::execution_loop
