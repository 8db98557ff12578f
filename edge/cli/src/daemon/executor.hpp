#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/runtime_handoff.hpp"
#include "execution/driver.hpp"

// The claim pump: turns one identity that may claim work into claim attempts, one pending claim
// at a time, with back-off after failures and a block for the rest of the run after an
// authoritative refusal.
namespace dravon::executor {

using execution_loop::ExecutionOutcome;

// Where the worker's messages go. Copies are held by claim threads that may outlive the loop.
using LogFunction = std::function<void(std::string_view)>;

// Execution modes handed to the execution loop.
inline constexpr std::uint8_t kDeviceMode = 2;
inline constexpr std::uint8_t kHandoffMode = 1;

// Block codes.
inline constexpr std::uint8_t kNotBlocked = 0;
inline constexpr std::uint8_t kBlockedAuthentication = 1;
inline constexpr std::uint8_t kBlockedIncompatible = 2;

inline constexpr std::uint64_t kLongPollMillis = 15000;
inline constexpr std::uint64_t kNeverMillis = UINT64_MAX;
inline constexpr std::size_t kMinimumSecretBytes = 32;

// The executor's view of one detected agent.
struct DetectedTool {
  std::string protocol;
  std::string executable_path;
  std::string version;

  friend bool operator==(const DetectedTool&, const DetectedTool&) = default;
};

// One identity that may claim work; read-only once built.
struct ExecutorConfig {
  std::string control_plane_url;  // without trailing '/'
  std::string tenant_id;
  std::string runner_id;
  std::string secret;
  std::string verifier_key;  // the secret's bytes
  std::filesystem::path workspaces_root;
  std::uint64_t max_slots = 0;
  bool requester = false;
  std::uint8_t execution_mode = kDeviceMode;
};

// The claim state of one configuration. Every member is shared with the claim threads and their
// hooks; the in-flight counter, the stop flag and the stop window are shared by all
// configurations.
struct ExecutorState {
  std::shared_ptr<std::atomic<bool>> claiming;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint64_t>> failures;
  std::shared_ptr<std::atomic<std::uint64_t>> next_claim_millis;
  std::shared_ptr<std::atomic<std::uint64_t>> last_success_millis;
  std::shared_ptr<std::atomic<std::uint8_t>> block_code;
  // Shut by the worker as it begins to stop: it ends the claims' requests that are still out.
  std::shared_ptr<control_plane::RequestWindow> stop_window = nullptr;

  [[nodiscard]] static ExecutorState with_shared_runtime(
      std::shared_ptr<std::atomic<std::uint64_t>> in_flight,
      std::shared_ptr<std::atomic<bool>> stop,
      std::shared_ptr<control_plane::RequestWindow> stop_window = nullptr);
};

// Everything one claim needs; copied onto its thread.
struct ClaimRequest {
  ExecutorConfig config;
  std::vector<DetectedTool> tools;
  std::uint64_t wait_millis = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  // Called once by the execution loop when an execution has started.
  std::function<void()> hook;
  LogFunction log;
  // The state's stop window, for the claim's own requests.
  std::shared_ptr<control_plane::RequestWindow> stop_window = nullptr;
};

using ClaimResult = std::expected<ExecutionOutcome, std::string>;
// Claims one work item and runs it to its end; `claim_and_execute` in production.
using ClaimFunction = std::function<ClaimResult(const ClaimRequest&)>;

// DRAVON_RUNNER_MAX_CONCURRENT from 1 to 100 (an optional leading '+'); otherwise 20.
[[nodiscard]] std::uint64_t configured_max_concurrent();
// DRAVON_RUNNER_WORKSPACES (made absolute), else HOME or USERPROFILE joined with
// ".dravon/workspaces" (an empty or relative one counts as unset).
[[nodiscard]] std::optional<std::filesystem::path> configured_workspaces_root();

// Nothing when the secret is shorter than 32 bytes or no workspaces root can be found.
[[nodiscard]] std::optional<ExecutorConfig> load_config(std::string_view server_url,
                                                        std::string_view tenant_id,
                                                        std::string_view runner_id,
                                                        std::string_view runner_secret);
[[nodiscard]] std::optional<ExecutorConfig> load_requester_runtime_config(
    const runtime_handoff::RequesterRuntimeCredential& credential);

// Block code of a claim failure text: 0 retry, 1 authentication required, 2 refused.
[[nodiscard]] std::uint8_t terminal_claim_failure_code(std::string_view text);
// Back-off after a failure, from the failure count before it: 2, 4, 8, 16, then 30 seconds.
[[nodiscard]] std::uint64_t claim_retry_delay_millis(std::uint64_t failures_before);

// Claim threads of this process that have not ended yet; they may outlive the loop.
[[nodiscard]] std::uint64_t running_claim_threads();

// Offers the configuration one claim: returns at once, the claim runs on its own thread.
void tick(const ExecutorState& state, const ExecutorConfig& config, std::vector<DetectedTool> tools,
          const LogFunction& log, const ClaimFunction& claim);

// The claim thread's pieces, for the thread and for tests: the hook an execution start calls, the
// record of a failed claim and of an ended one.
void claim_started(const ExecutorState& state, const LogFunction& log, std::uint64_t now_millis);
void record_claim_failure(const ExecutorState& state, std::string_view text,
                          std::uint64_t now_millis, const LogFunction& log);
void record_claim_outcome(const ExecutorState& state, const ExecutionOutcome& outcome,
                          std::uint64_t now_millis, const LogFunction& log);
// The whole claim thread: runs the claim and settles the state.
void run_claim(const ExecutorState& state, ClaimRequest request, const ClaimFunction& claim);

}  // namespace dravon::executor
