#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

// Refusals of connections that never proved themselves (no broker key, no issued capability).
// Any local process can cause them as fast as it connects, so they are counted and written as one
// summary per period at most, instead of one record each.
namespace dravon::egress_broker {

inline constexpr std::chrono::seconds kRefusalSummaryPeriod{10};

struct RefusalCounts {
  std::uint64_t total = 0;
  // Keyed by the refusal's cause: always one of the broker's own constants.
  std::map<std::string_view, std::uint64_t> causes;

  friend bool operator==(const RefusalCounts&, const RefusalCounts&) = default;
};

// The time is passed in, so the period can be tested without waiting for it.
class RefusalTally {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one refusal. Returns everything counted when it is to be written now: when no summary
  // was written in the last period.
  [[nodiscard]] std::optional<RefusalCounts> add(std::string_view cause, Clock::time_point now);
  // Everything counted, once a period has passed since the last summary; nothing before, or when
  // nothing was counted.
  [[nodiscard]] std::optional<RefusalCounts> due(Clock::time_point now);
  // Everything counted and not yet written, whatever the time.
  [[nodiscard]] std::optional<RefusalCounts> rest();

 private:
  std::optional<RefusalCounts> take_if_due(Clock::time_point now);

  std::mutex mutex_;
  std::optional<Clock::time_point> last_written_;
  RefusalCounts pending_;
};

}  // namespace dravon::egress_broker
