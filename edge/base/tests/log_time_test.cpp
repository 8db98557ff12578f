/*
 * Checks that log timestamps are always written at +08:00, whatever zone the process runs in. The
 * first test formats given times, the second the current one. Both set TZ themselves, and the
 * setting stays for whatever runs later in the process.
 */
#include "base/log_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace dravon::log_time {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(BeijingTimestamp, FixedOffsetCalendar) {
  // A zone far from +08:00 must not change anything.
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  struct Case {
    const char* name;
    system_clock::time_point when;
    const char* expected;
  };
  const system_clock::time_point epoch{};
  // Times before the epoch are held at it rather than written as 1969, and 42999 microseconds give
  // .042 because the rest is cut off, not rounded.
  const Case cases[] = {
      {"epoch", epoch, "1970-01-01T08:00:00.000+08:00"},
      {"before epoch", epoch - seconds(1), "1970-01-01T08:00:00.000+08:00"},
      {"milliseconds truncated", epoch + std::chrono::microseconds(42999),
       "1970-01-01T08:00:00.042+08:00"},
      // 2026-12-31T16:00:00.999Z is already the next day in Beijing.
      {"day and year roll", epoch + seconds(1798732800) + milliseconds(999),
       "2027-01-01T00:00:00.999+08:00"},
      // 2024-02-28T16:00:00Z
      {"leap day", epoch + seconds(1709136000), "2024-02-29T00:00:00.000+08:00"},
      // 2026-12-10T09:32:05.042Z
      {"ordinary", epoch + seconds(1796895125) + milliseconds(42), "2026-12-10T17:32:05.042+08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(beijing_timestamp_at(c.when), c.expected);
  }
}

TEST(BeijingTimestamp, NowHasTheFixedShape) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The current time can't be predicted, so the test checks its shape; regex_match must cover the
  // whole text.
  const std::string text = beijing_timestamp();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00)")))
      << text;
}

}  // namespace
}  // namespace dravon::log_time
