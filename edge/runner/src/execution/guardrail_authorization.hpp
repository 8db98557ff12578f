#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/client.hpp"
#include "control_plane/records.hpp"
#include "execution/run_failure.hpp"
#include "lease/claim.hpp"
#include "providers/events.hpp"
#include "providers/provider_kind.hpp"
#include "providers/running_provider.hpp"

// Asking the platform's runtime guardrail whether one action of an attempt may happen, riding
// out passing outages of the guardrail while keeping the lease alive.
namespace dravon::execution_loop {

using control_plane::RuntimeGuardrailAuthorization;

// The monotonic time and the waits of a guardrail call, so that a test can run the retry
// schedule without waiting for it.
class GuardrailClock {
 public:
  virtual ~GuardrailClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// steady_clock and std::this_thread::sleep_for.
[[nodiscard]] GuardrailClock& steady_guardrail_clock();

inline constexpr std::string_view kDefaultTaskInstruction =
    "请检查当前仓库工作区并完成分配的任务。";
inline constexpr std::string_view kSquadSummaryBriefPrefix = "【小队负责人汇总｜平台冻结】";
inline constexpr std::string_view kSquadSummaryToolSource = "squad-summary-tool-preflight";

// The wait before retry `n`: 250 ms doubled up to 2 s, plus a jitter of 0 to 250 ms drawn
// from the attempt id and n, capped at exactly 2 s.
[[nodiscard]] std::chrono::milliseconds runtime_guardrail_retry_delay(std::string_view attempt_id,
                                                                      std::uint32_t n);

// SipHash-1-3 with a zero key.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes);

// A failed guardrail call that is neither retried nor a lost lease.
[[nodiscard]] RunFailure runtime_guardrail_failure(const control_plane::CallFailure& failure);

// The allowed authorisation, or why the action may not happen. Refusals are never reportable.
[[nodiscard]] std::expected<RuntimeGuardrailAuthorization, RunFailure> authorize_runtime(
    const control_plane::ControlPlaneClient& client, const control_plane::ClaimedLease& lease,
    const control_plane::RuntimeGuardrailAction& action, const std::atomic<bool>& stop,
    GuardrailClock& clock = steady_guardrail_clock());

// The actions a run is authorised for before its agent is chosen, in the order to ask them.
[[nodiscard]] std::vector<control_plane::RuntimeGuardrailAction> preauthorization_actions(
    std::string_view task_brief, const std::vector<std::string>& network_hosts);

// The guardrail's verdict on a tool a squad summary agent asks to use: success when every
// action is allowed; the SQUAD_SUMMARY_TOOL_DENIED failure when the guardrail denied it so;
// any other failure ends the run.
[[nodiscard]] std::expected<void, RunFailure> tool_guardrail_check_verdict(
    const control_plane::ControlPlaneClient& client, const control_plane::ClaimedLease& lease,
    providers::adapter::ProviderKind kind, std::string_view task_brief,
    const providers::adapter::ToolGuardrailCheck& event,
    const providers::adapter::RunningProvider& run, const std::atomic<bool>& stop,
    GuardrailClock& clock = steady_guardrail_clock());

}  // namespace dravon::execution_loop
