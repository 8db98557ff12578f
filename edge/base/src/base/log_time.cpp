/*
 * Turns an instant into log text at +08:00 without asking the system for a time zone. The instant
 * is cut into whole seconds and nanoseconds, the offset is added to the seconds, and the sum is
 * split into a day count, which integer arithmetic makes a date, and a time of day.
 */
#include "base/log_time.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace dravon::log_time {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (days >= 0).
CivilDate civil_from_days(std::int64_t days) {
  // Days are counted from 0000-03-01, so a leap day falls at the end of its year. Day 0 gives z =
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string beijing_timestamp_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  // Earlier instants leave both at zero, which keeps the day count non-negative as
  // `civil_from_days` requires.
  if (since_epoch.count() > 0) {
    seconds = since_epoch.count() / 1'000'000'000;
    nanos = since_epoch.count() % 1'000'000'000;
  }
  constexpr std::int64_t kOffset = 8 * 3600;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  seconds = seconds > kMax - kOffset ? kMax : seconds + kOffset;

  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03d+08:00",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                static_cast<int>(of_day % 60), static_cast<int>(nanos / 1'000'000));
  return buffer;
}

std::string beijing_timestamp() { return beijing_timestamp_at(std::chrono::system_clock::now()); }

}  // namespace dravon::log_time
