/*
 * Defines the variable list given to an agent, the lookups on it and the names it may use.
 * Verification of a DV agent's environment accepts only names from kAllNames and reads values
 * through unique_environment_value, while the managed execution proof reads the same constants to
 * build its text. A new variable therefore needs a constant, an entry in kAllNames and, where it
 * applies, a place among the required names and proof fields.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravon::sandbox {

// Variables handed to an agent, in the order they were appended. Names compare ASCII
// case-insensitively; values byte for byte.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Stays true for a duplicated name, unlike the lookup below: with DRAVON_TOKEN listed twice, this
// returns true and unique_environment_value returns none.
[[nodiscard]] bool has_environment_name(const Environment& environment, std::string_view name);

// The value of the only pair with this name; none when no pair or several pairs carry it, so a
// duplicated name can never be read as one of its values.
[[nodiscard]] std::optional<std::string_view> unique_environment_value(
    const Environment& environment, std::string_view name);

namespace env {
// Task context.
inline constexpr std::string_view kToken = "DRAVON_TOKEN";
// Must pass the control-plane endpoint check, and is one of the four inputs from which the
// expected model base URL is built.
inline constexpr std::string_view kEndpoint = "DRAVON_ENDPOINT";
// Must hold the same value as kTenantId; only the latter is written into the proof.
inline constexpr std::string_view kTenant = "DRAVON_TENANT";
inline constexpr std::string_view kTenantId = "DRAVON_TENANT_ID";
inline constexpr std::string_view kWorkspaceId = "DRAVON_WORKSPACE_ID";
// Required, and bound to the token through the proof.
inline constexpr std::string_view kTaskId = "DRAVON_TASK_ID";
// Verification accepts a list without this name; the same goes for kWorkItemId, kTaskMode and
// kDevelopmentContext.
inline constexpr std::string_view kAgentId = "DRAVON_AGENT_ID";
inline constexpr std::string_view kWorkItemId = "DRAVON_WORK_ITEM_ID";
inline constexpr std::string_view kTaskMode = "DRAVON_TASK_MODE";
// Development context.
inline constexpr std::string_view kDevelopmentContext = "DRAVON_DEVELOPMENT_CONTEXT";
// Model context.
inline constexpr std::string_view kModelReasoningEffort = "DRAVON_WORKSPACE_MODEL_REASONING_EFFORT";
// This and kAgentProvider must equal fixed constants for a DV agent.
inline constexpr std::string_view kProviderKind = "DRAVON_PROVIDER_KIND";
inline constexpr std::string_view kAgentProvider = "DRAVON_AGENT_PROVIDER";
// Derived, not free: it must equal the gateway URL for the endpoint, tenant id, workspace id and
// model provider in the same list.
inline constexpr std::string_view kModelBaseUrl = "DRAVON_WORKSPACE_MODEL_BASE_URL";
// Must repeat the value of kToken.
inline constexpr std::string_view kModelApiKey = "DRAVON_WORKSPACE_MODEL_API_KEY";
inline constexpr std::string_view kModelId = "DRAVON_WORKSPACE_MODEL_ID";
inline constexpr std::string_view kModelProvider = "DRAVON_WORKSPACE_MODEL_PROVIDER";
// Valid only in combination with kModelProvider.
inline constexpr std::string_view kModelProfile = "DRAVON_WORKSPACE_MODEL_PROFILE";
// Decimal text within kMinContextWindowTokens and kMaxContextWindowTokens, both included.
inline constexpr std::string_view kModelContextWindowTokens =
    "DRAVON_WORKSPACE_MODEL_CONTEXT_WINDOW_TOKENS";
// Exactly "true" or "false"; "True" and "1" are refused.
inline constexpr std::string_view kModelAutoCompact = "DRAVON_WORKSPACE_MODEL_AUTO_COMPACT";
// Required and range-checked even when auto-compact is "false".
inline constexpr std::string_view kModelAutoCompactThresholdPercent =
    "DRAVON_WORKSPACE_MODEL_AUTO_COMPACT_THRESHOLD_PERCENT";
// Must equal the digest held by the workspace's managed execution context, whose factories accept
// only a lower-case SHA-256 text.
inline constexpr std::string_view kMcpSnapshotDigest = "DRAVON_MCP_SNAPSHOT_DIGEST";
// Set by the kind of context: kFullAccessMode for full access, kLegacyBuiltinsMode for legacy.
inline constexpr std::string_view kToolSnapshotMode = "DRAVON_TOOL_SNAPSHOT_MODE";
// Follows from the mode alone, through tool_snapshot_digest, so the two must change together.
inline constexpr std::string_view kToolSnapshotDigest = "DRAVON_TOOL_SNAPSHOT_DIGEST";
// "1" marks a full-access run. It excludes kLegacyRunnerExecution: with both present the proof
// profile becomes "INVALID".
inline constexpr std::string_view kManagedExecution = "DRAVON_MANAGED_EXECUTION";
// This and the next four belong to full access. They are optional in the proof, where a missing
// one is written as an empty value.
inline constexpr std::string_view kExecutionSpecDigest = "DRAVON_EXECUTION_SPEC_DIGEST";
inline constexpr std::string_view kQueuedExecutionSpecDigest =
    "DRAVON_QUEUED_EXECUTION_SPEC_DIGEST";
inline constexpr std::string_view kLocalCapabilityDigest =
    "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_DIGEST";
// Plain decimal text of a version that is at least 1, since the full-access factory refuses 0.
inline constexpr std::string_view kLocalCapabilityVersion =
    "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_VERSION";
inline constexpr std::string_view kLocalCapabilityMode =
    "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_MODE";
// "1" marks a legacy run, the counterpart of kManagedExecution.
inline constexpr std::string_view kLegacyRunnerExecution = "DRAVON_LEGACY_RUNNER_EXECUTION";
// HMAC in hex, keyed with kToken, over the other managed values. It is not one of its own inputs,
// so it can be computed before it is appended.
inline constexpr std::string_view kManagedExecutionProof = "DRAVON_MANAGED_EXECUTION_PROOF";

// Every name a DV-agent run may carry, in the order the attachments append them.
inline constexpr std::array<std::string_view, 32> kAllNames = {kToken,
                                                               kEndpoint,
                                                               kTenant,
                                                               kTenantId,
                                                               kWorkspaceId,
                                                               kTaskId,
                                                               kAgentId,
                                                               kWorkItemId,
                                                               kTaskMode,
                                                               kDevelopmentContext,
                                                               kModelReasoningEffort,
                                                               kProviderKind,
                                                               kAgentProvider,
                                                               kModelBaseUrl,
                                                               kModelApiKey,
                                                               kModelId,
                                                               kModelProvider,
                                                               kModelProfile,
                                                               kModelContextWindowTokens,
                                                               kModelAutoCompact,
                                                               kModelAutoCompactThresholdPercent,
                                                               kMcpSnapshotDigest,
                                                               kToolSnapshotMode,
                                                               kToolSnapshotDigest,
                                                               kManagedExecution,
                                                               kExecutionSpecDigest,
                                                               kQueuedExecutionSpecDigest,
                                                               kLocalCapabilityDigest,
                                                               kLocalCapabilityVersion,
                                                               kLocalCapabilityMode,
                                                               kLegacyRunnerExecution,
                                                               kManagedExecutionProof};
}  // namespace env

}  // namespace dravon::sandbox
