#pragma once

// One claim slot of the runner: claim a work item, start it, keep its lease alive while the
// attempt runs, and settle whatever happened into one outcome for the daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control_plane/client.hpp"
#include "control_plane/exchange.hpp"
#include "execution/lease_keepalive.hpp"
#include "execution/run_failure.hpp"
#include "execution/usage_spool.hpp"
#include "lease/attempt_manifest.hpp"
#include "lease/claim.hpp"
#include "sandbox/execution_gate.hpp"

namespace dravon::execution_loop {

// Whether a claim must be a V2 claim (its `specVersion` field), as the executor configured it.
inline constexpr std::uint8_t kV2Unset = 0;
inline constexpr std::uint8_t kV2Required = 1;
inline constexpr std::uint8_t kV2NotExpected = 2;

// What the daemon's executor lends the driver for one claim.
struct ExecutionEnvironment {
  std::string tenant_id;
  std::string control_plane_endpoint;
  std::filesystem::path workspaces_root;
  const lease::AttemptManifestVerifierFactory& verifier_factory;
  std::string git_program = "git";
  std::vector<std::string> capabilities;
  const sandbox::SandboxExecutionGate& execution_gate;
  // Whole seconds since 1970.
  std::function<std::uint64_t()> clock;
  // The runner's stop flag, set on SIGTERM and SIGINT.
  const std::atomic<bool>& stop;
  std::uint8_t v2_requirement = kV2Unset;
  // The worker's log: a run being given back says so, and why, when it begins. Nothing when empty.
  std::function<void(std::string_view)> note;
};

// The result of one claim for the daemon.
struct ExecutionOutcome {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Completed {
    std::string attempt_id;
    std::string message;
    bool success = false;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct HumanWaitPersisted {
    std::string attempt_id;
    friend bool operator==(const HumanWaitPersisted&, const HumanWaitPersisted&) = default;
  };
  struct Released {
    std::string attempt_id;
    std::string reason;
    friend bool operator==(const Released&, const Released&) = default;
  };

  std::variant<Idle, Completed, HumanWaitPersisted, Released> value;
  friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

// What an attempt step borrows from the driver for the length of one attempt.
struct AttemptContext {
  const control_plane::ControlPlaneClient& client;
  const control_plane::ClaimedLease& claim;
  const ExecutionEnvironment& environment;
  const usage_spool::UsageSpool& spool;
  const LeaseKeepaliveState& keepalive;
};

// Runs a started attempt on the claim thread while the keep-alive renews its lease.
using AttemptStep =
    std::function<std::expected<ExecutionOutcome, RunFailure>(const AttemptContext&)>;

// How long a stopping runner waits for the platform to answer a release: the release has gone out
// by then, and the worker's own wait must hold a run's stop window and this (the platform takes a
// lease back on its own if the release is lost).
inline constexpr std::chrono::seconds kStoppingReleaseWait{2};

// Texts the driver settles with.
inline constexpr std::string_view kStoppingAfterClaim = "daemon 正在关闭，已释放刚领取的执行";
inline constexpr std::string_view kKeepaliveThreadFailed = "无法启动独立续租线程";
inline constexpr std::string_view kReplayKeptPrefix = "用量补传保留待核对事实：";

// Knobs that tests turn; the runner uses the defaults.
struct DriverSettings {
  KeepaliveTiming timing;
  // Retry lines of the keep-alive and the spool replay's notes; standard error when empty.
  DiagnosticSink lines;
};

// One claim: the outcome, or the claim request's failure text unchanged. The hook is called at
// most once, after the start was acknowledged and the keep-alive runs.
[[nodiscard]] std::expected<ExecutionOutcome, std::string> drive_claim(
    const control_plane::SecretExchange& exchange, std::string_view runner_id,
    const ExecutionEnvironment& environment, std::int64_t max_concurrent, std::uint64_t wait_millis,
    std::function<void()> claim_hook, const AttemptStep& attempt_step,
    const DriverSettings& settings = {});

}  // namespace dravon::execution_loop
