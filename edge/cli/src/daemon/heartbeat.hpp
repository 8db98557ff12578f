#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/generated/control_plane_v1_client.hpp"
#include "contracts/generated/runner_device_records.hpp"
#include "daemon/executor.hpp"

// The device's heartbeat: what it reports every cycle, how a refusal blocks claiming, and the
// local-skill requests that come back with the reply.
namespace dravon::self_host {

using dravon_contracts_client::RunnerDetectedTool;
using dravon_contracts_client::RunnerHeartbeat;

enum class HeartbeatFailureClass : std::uint8_t { kOther, kAuthentication, kIncompatible };

// Substring tests on the code, trimmed and upper-cased: authentication codes first.
[[nodiscard]] HeartbeatFailureClass heartbeat_terminal_failure(std::string_view code);

// Copies of the tools with the cached models and, while claims are not enabled, "UNAVAILABLE".
[[nodiscard]] std::vector<RunnerDetectedTool> heartbeat_tools(
    const std::vector<RunnerDetectedTool>& tools, bool claims_enabled);
[[nodiscard]] RunnerHeartbeat build_heartbeat(const std::vector<RunnerDetectedTool>& tools,
                                              std::uint64_t max_slots, bool claims_enabled);

// Whom the heartbeat speaks for.
struct HeartbeatTarget {
  // The worker's: its calls end as soon as the worker stops.
  const dravon_contracts_client::ControlPlaneV1Client& client;
  std::string runner_id;  // canonical
  std::string secret;
  // The worker's stop: once set, no more requests are answered and a model listing still running
  // ends. None: nothing stops them.
  const std::atomic<bool>* stop = nullptr;
};

// Sends one heartbeat and answers the requests of its reply; the consecutive failure count
// after it. A refusal of the credential or of the device blocks every state. A heartbeat the stop
// cut short is no failure: nothing is logged and the count stays.
[[nodiscard]] std::uint32_t send_heartbeat(const HeartbeatTarget& target,
                                           const RunnerHeartbeat& heartbeat,
                                           std::span<const executor::ExecutorState> states,
                                           std::uint32_t failures,
                                           const executor::LogFunction& log);

// Each request in order: its result, then one report; nothing is retried. Once the worker stops
// the rest are left for the platform to ask again, and a result the stop cut short is not sent.
void answer_local_skill_requests(
    const HeartbeatTarget& target,
    const std::vector<dravon_contracts_client::RuntimeLocalSkillWorkItem>& items);

// Seconds until the next cycle: 2 without failures, then 2, 4, 8, 16 and 30.
[[nodiscard]] std::uint64_t heartbeat_sleep_seconds(std::uint32_t failures);

}  // namespace dravon::self_host
