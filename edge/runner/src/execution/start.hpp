#pragma once

// A claimed and started attempt turned into a running agent: the claim checked against the
// runner's requirements and its signed manifest, the run pre-authorised, the adapter and its
// executable chosen, the workspace prepared and given its contexts, the agent session resolved,
// and the agent started or resumed and handed to the event pump.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution/driver.hpp"
#include "execution/pump.hpp"
#include "execution/run_failure.hpp"
#include "providers/adapter_error.hpp"
#include "providers/detection.hpp"
#include "providers/shared_adapter.hpp"

namespace dravon::execution_loop {

using ProviderAdapters = std::vector<std::unique_ptr<providers::adapter::ProviderAdapter>>;

inline constexpr std::string_view kDvAgentProvider = "DV_AGENT";
inline constexpr std::string_view kHumanWaitMarker = "【已持久化人工等待恢复】";
inline constexpr std::string_view kApprovalWaitMarker = "【已持久化审批等待恢复】";
inline constexpr std::string_view kSquadLeaderSummaryMode = "SQUAD_LEADER_SUMMARY";
inline constexpr std::string_view kSquadLeaderCoordinationMode = "SQUAD_LEADER_COORDINATION";
inline constexpr std::string_view kDevelopmentDatabaseConfigVariable =
    "DRAVON_RUNNER_DEVELOPMENT_DATABASE_CONFIG";
inline constexpr std::uint64_t kDefaultAttemptSeconds = 1800;

// Texts of the start's refusals that carry no detail.
inline constexpr std::string_view kV1ClaimUnderV2 =
    "Requester V2 Runtime 收到 V1 或缺失 specVersion 的 Claim，已在本地启动前拒绝";
inline constexpr std::string_view kV2ClaimNotExpected =
    "Runner 未启用 Requester V2 Runtime，收到 V2 specVersion 的 Claim，已在本地启动前拒绝";
inline constexpr std::string_view kStartedReason = "提供商进程已启动";
inline constexpr std::string_view kResumedReason = "提供商会话已安全恢复";

// The runner's V2 requirement against the claim's spec version; unset accepts every claim.
[[nodiscard]] std::expected<void, RunFailure> required_spec_version_preflight(
    std::uint8_t requirement, bool claim_is_v2);

// The first adapter whose kind's claim name equals the provider text, both compared without
// case, "-" and "_"; none for an empty text or list.
[[nodiscard]] const providers::adapter::ProviderAdapter* select_adapter(
    const ProviderAdapters& adapters, std::string_view provider);

// Whether an agent of this kind can ask the runner before an action runs.
[[nodiscard]] bool confirms_actions_before_running(providers::adapter::ProviderKind kind);

// "{path}@{version}", "unknown" standing for a missing version.
[[nodiscard]] std::expected<std::string, RunFailure> trusted_tool_version(
    const providers::adapter::Detection& detection, std::string_view provider);

// A start or resume the adapter refused, with its stage named.
[[nodiscard]] RunFailure provider_preparation_failure(
    std::string_view stage, const providers::adapter::AdapterError& error);

// The prompt that resumes a run restored from a persisted wait, or none.
[[nodiscard]] std::optional<std::string> human_checkpoint_resume_prompt(
    std::string_view task_brief, std::string_view task_prompt);

// Runs the start on the claim thread and hands the agent to the pump; the pump's result, or the
// failure that ended the start.
[[nodiscard]] std::expected<ExecutionOutcome, RunFailure> execute_started(
    const AttemptContext& attempt, const ProviderAdapters& adapters,
    const providers::adapter::DetectionContext& detection_context,
    const PumpSettings& settings = {});

}  // namespace dravon::execution_loop
