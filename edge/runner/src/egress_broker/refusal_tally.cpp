/*
 * Counts refusals in pending_ under one mutex and hands the whole count to whichever caller finds
 * a summary due, leaving the tally empty.
 */
#include "egress_broker/refusal_tally.hpp"

#include <utility>

namespace dravon::egress_broker {

std::optional<RefusalCounts> RefusalTally::take_if_due(Clock::time_point now) {
  if (pending_.total == 0) return std::nullopt;
  // The first refusal is due at once; after a summary at 0 s, refusals at 3 s and 9 s wait, and a
  // call at 10 s returns both.
  if (last_written_ && now - *last_written_ < kRefusalSummaryPeriod) return std::nullopt;
  last_written_ = now;
  return std::exchange(pending_, {});
}

std::optional<RefusalCounts> RefusalTally::add(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++pending_.total;
  ++pending_.causes[cause];
  return take_if_due(now);
}

std::optional<RefusalCounts> RefusalTally::due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return take_if_due(now);
}

std::optional<RefusalCounts> RefusalTally::rest() {
  std::lock_guard lock(mutex_);
  if (pending_.total == 0) return std::nullopt;
  return std::exchange(pending_, {});
}

}  // namespace dravon::egress_broker
