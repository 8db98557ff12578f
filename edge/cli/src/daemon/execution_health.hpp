#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/device_config.hpp"

// The small file through which a task worker tells other local programs whether it can claim
// work right now.
namespace dravon::self_host {

inline constexpr std::string_view kDaemonHealthFile = "daemon.execution-health.json";
inline constexpr std::string_view kDesktopHealthFile = "desktop-runtime.execution-health.json";

struct DaemonExecutionHealth {
  std::uint8_t schema_version = 1;
  std::uint32_t pid = 0;
  std::string state;  // "AUTH_REQUIRED", "INCOMPATIBLE", "READY" or "UNAVAILABLE"
  std::uint64_t updated_at_millis = 0;
  std::uint64_t last_claim_success_millis = 0;
  std::uint64_t consecutive_claim_failures = 0;

  friend bool operator==(const DaemonExecutionHealth&, const DaemonExecutionHealth&) = default;
};

// What the record needs to know of one executor's claim state.
struct ClaimHealth {
  std::uint8_t block_code = 0;  // 1 authentication required, 2 incompatible
  std::uint64_t last_success_millis = 0;
  std::uint64_t consecutive_failures = 0;
};

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t epoch_millis_now();

// The state word and the counters over every executor state; `slots_filled` holds one entry per
// configuration slot.
[[nodiscard]] DaemonExecutionHealth summarize_execution_health(std::uint32_t pid,
                                                               std::uint64_t now_millis,
                                                               std::span<const ClaimHealth> states,
                                                               std::span<const bool> slots_filled);

// Compact JSON, members in their fixed order.
[[nodiscard]] std::string encode_execution_health(const DaemonExecutionHealth& health);
// All six members, each once and within its width, nothing else; nothing otherwise.
[[nodiscard]] std::optional<DaemonExecutionHealth> decode_execution_health(std::string_view text);

// Replaces the worker's file whole: a failed write leaves the previous record.
[[nodiscard]] Result<void> persist_execution_health(bool desktop,
                                                    const DaemonExecutionHealth& health);

// Readers take a record whose time is more than a minute old for a worker that stopped looking
// after its claims; a record whose other members have not changed is refreshed well before that,
// even when a cycle is stretched to 30 seconds by failing heartbeats.
inline constexpr std::uint64_t kHealthRefreshMillis = 10'000;
// Shortens the refresh for tests that watch a worker's cycles through its record.
inline constexpr const char* kHealthRefreshVariable = "DRAVON_DAEMON_HEALTH_REFRESH_MILLIS";

// Decides, cycle by cycle, whether the record must go to disk: when a member other than its time
// differs from the last record written, or when that one is `refresh_millis` old. An idle
// worker so writes its file six times a minute instead of thirty.
class HealthWrites {
 public:
  explicit HealthWrites(std::uint64_t refresh_millis = kHealthRefreshMillis)
      : refresh_millis_(refresh_millis) {}
  [[nodiscard]] bool due(const DaemonExecutionHealth& health) const;
  // The record is on disk.
  void written(const DaemonExecutionHealth& health) { last_ = health; }

 private:
  std::uint64_t refresh_millis_;
  std::optional<DaemonExecutionHealth> last_;
};

}  // namespace dravon::self_host
