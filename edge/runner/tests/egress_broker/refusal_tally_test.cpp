/*
 * Feeds a RefusalTally a scripted timeline and checks when it hands back a summary and what that
 * summary holds. Time is passed in as an argument, so no step waits, and the steps share one
 * tally, which makes their order part of the test.
 */
#include "egress_broker/refusal_tally.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace dravon::egress_broker {
namespace {

using namespace std::chrono_literals;

TEST(RefusalTally, WritesAtMostOneSummaryPerPeriodAndLosesNoCount) {
  struct Step {
    const char* name;
    std::chrono::milliseconds at;
    std::optional<std::string_view> refusal;  // a refusal with this cause, else a look at the time
    std::optional<RefusalCounts> written;
  };
  // The period is 10 s from the last summary written. The one at 0 ms makes 9,999 ms too early and
  // 10,000 ms due; the one at 25,001 ms makes 35,001 ms due, and that refusal is counted in the
  // summary it triggers.
  const std::vector<Step> steps = {
      {"the first refusal is written at once", 0ms, "read_failed",
       RefusalCounts{1, {{"read_failed", 1}}}},
      {"within the period: counted", 1ms, "read_failed", std::nullopt},
      {"another cause", 5'000ms, "host_mismatch", std::nullopt},
      {"a look within the period", 9'999ms, std::nullopt, std::nullopt},
      {"a look once the period is over", 10'000ms, std::nullopt,
       RefusalCounts{2, {{"host_mismatch", 1}, {"read_failed", 1}}}},
      {"nothing counted since", 25'000ms, std::nullopt, std::nullopt},
      {"a refusal after a quiet period is written at once", 25'001ms, "read_failed",
       RefusalCounts{1, {{"read_failed", 1}}}},
      {"the next is counted", 30'000ms, "host_mismatch", std::nullopt},
      {"and written by the next refusal a period later", 35'001ms, "host_mismatch",
       RefusalCounts{2, {{"host_mismatch", 2}}}},
  };
  RefusalTally tally;
  const RefusalTally::Clock::time_point start{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto now = start + step.at;
    const auto written = step.refusal ? tally.add(*step.refusal, now) : tally.due(now);
    EXPECT_EQ(written, step.written);
  }
  // The summary at 35,001 ms emptied the tally, so nothing is left over.
  EXPECT_EQ(tally.rest(), std::nullopt);
  (void)tally.add("read_failed", start + 35'002ms);
  (void)tally.add("read_failed", start + 35'003ms);
  EXPECT_EQ(tally.rest(), (RefusalCounts{2, {{"read_failed", 2}}})) << "the rest, at any time";
  // Taking the rest clears it, so a second call has nothing to give.
  EXPECT_EQ(tally.rest(), std::nullopt);
}

}  // namespace
}  // namespace dravon::egress_broker
