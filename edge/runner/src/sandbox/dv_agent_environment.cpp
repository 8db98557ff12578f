// The check that a DV agent is about to receive exactly the managed environment its claim froze.
#include <array>
#include <charconv>
#include <string>

#include "base/digest.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "net/endpoint.hpp"
#include "sandbox/task_environment.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

namespace {

// Names that must occur exactly once, whatever the profile. Keep the count equal to the list: a
// count of 22 with 21 entries would leave an empty last name, which no accepted environment can
// contain, so verification would always fail.
constexpr std::array<std::string_view, 21> kRequiredOnce = {env::kToken,
                                                            env::kEndpoint,
                                                            env::kTenant,
                                                            env::kTenantId,
                                                            env::kWorkspaceId,
                                                            env::kTaskId,
                                                            env::kProviderKind,
                                                            env::kAgentProvider,
                                                            env::kModelBaseUrl,
                                                            env::kModelApiKey,
                                                            env::kModelId,
                                                            env::kModelProvider,
                                                            env::kModelProfile,
                                                            env::kModelReasoningEffort,
                                                            env::kModelContextWindowTokens,
                                                            env::kModelAutoCompact,
                                                            env::kModelAutoCompactThresholdPercent,
                                                            env::kMcpSnapshotDigest,
                                                            env::kToolSnapshotMode,
                                                            env::kToolSnapshotDigest,
                                                            env::kManagedExecutionProof};

// Variables tied to the full-access profile. Under a legacy context, one of them yielding a value
// is enough to reject the environment.
constexpr std::array<std::string_view, 6> kFullAccessNames = {
    env::kManagedExecution,      env::kExecutionSpecDigest,    env::kQueuedExecutionSpecDigest,
    env::kLocalCapabilityDigest, env::kLocalCapabilityVersion, env::kLocalCapabilityMode};

// Ignores ASCII case, so "dravon_token" counts as DRAVON_TOKEN here just as it does in the value
// lookup.
bool is_known_name(std::string_view name) {
  for (std::string_view known : env::kAllNames) {
    if (utf8::ascii_iequals(name, known)) return true;
  }
  return false;
}

// An unsigned decimal number, optionally with one leading '+', within [low, high].
bool decimal_in_range(std::string_view text, std::uint64_t low, std::uint64_t high) {
  // Text that does not parse leaves no value and is out of range; both bounds are themselves
  // accepted.
  const auto value = text_forms::parse_decimal<std::uint64_t>(text);
  return value && *value >= low && *value <= high;
}

// A missing value never matches, so a variable that is absent or duplicated fails in the same way
// as one with the wrong text.
bool equals(std::optional<std::string_view> value, std::string_view expected) {
  return value && *value == expected;
}

// The context decides which marker is expected: without a full-access profile the legacy marker
// must be "1", otherwise each profile field is compared with its variable.
bool profile_matches(const Environment& environment, const ManagedExecutionContext& context) {
  const auto single = [&](std::string_view name) {
    return unique_environment_value(environment, name);
  };
  const FullAccessProfile* full = context.full_access_profile();
  if (!full) {
    if (!equals(single(env::kLegacyRunnerExecution), "1")) return false;
    for (std::string_view name : kFullAccessNames) {
      if (single(name)) return false;
    }
    return true;
  }
  // The version is compared as text, so 7 matches "7" but neither "07" nor "+7".
  return !single(env::kLegacyRunnerExecution) && equals(single(env::kManagedExecution), "1") &&
         equals(single(env::kExecutionSpecDigest), full->execution_spec_digest) &&
         equals(single(env::kQueuedExecutionSpecDigest), full->queued_execution_spec_digest) &&
         equals(single(env::kLocalCapabilityDigest), full->local_capability_digest) &&
         equals(single(env::kLocalCapabilityVersion),
                std::to_string(full->local_capability_version)) &&
         equals(single(env::kLocalCapabilityMode), full->local_capability_mode);
}

}  // namespace

// Goes from the names, through the format of single values, to their agreement with the managed
// execution context, and ends with the proof. The order matters because later steps dereference or
// combine what earlier ones have checked. A failure returns plain false without saying which check
// it was.
bool PreparedWorkspace::verify_dv_agent_environment() const {
  if (environment.empty()) return false;
  // One unknown name rejects the whole list, so no extra variable can reach the agent beside the
  // managed ones.
  for (const auto& pair : environment) {
    if (!is_known_name(pair.first)) return false;
  }
  for (std::string_view name : kRequiredOnce) {
    if (!unique_environment_value(environment, name)) return false;
  }
  // Every required name is present exactly once from here on.
  const auto value = [&](std::string_view name) {
    // Dereferencing is valid only for names in kRequiredOnce. An optional name such as
    // env::kTaskMode could give an empty optional here, which is undefined behaviour to
    // dereference.
    return *unique_environment_value(environment, name);
  };
  const std::string_view token = value(env::kToken);
  const std::string_view endpoint = value(env::kEndpoint);
  const std::string_view tenant_id = value(env::kTenantId);
  const std::string_view workspace_id = value(env::kWorkspaceId);
  const std::string_view provider = value(env::kModelProvider);

  // The model API key has to be the task token itself, not a separate credential.
  if (value(env::kModelApiKey) != token || !valid_task_token(token)) return false;
  if (!endpoint::valid_control_plane_endpoint(endpoint)) return false;
  // The tenant is carried under two names, which must agree. These ids also go into the gateway
  // URL below, so they are validated first.
  if (value(env::kTenant) != tenant_id || !valid_context_id(tenant_id) ||
      !valid_context_id(workspace_id)) {
    return false;
  }
  // The profile is judged relative to the provider, so changing one may invalidate the other. The
  // auto-compact flag is exact lower-case text, and its threshold must be in range even when the
  // flag is "false".
  if (!valid_model_provider(provider) ||
      !valid_model_profile_for_provider(provider, value(env::kModelProfile)) ||
      !valid_model_id(value(env::kModelId)) ||
      !valid_reasoning_effort(value(env::kModelReasoningEffort)) ||
      !decimal_in_range(value(env::kModelContextWindowTokens), kMinContextWindowTokens,
                        kMaxContextWindowTokens) ||
      (value(env::kModelAutoCompact) != "true" && value(env::kModelAutoCompact) != "false") ||
      !decimal_in_range(value(env::kModelAutoCompactThresholdPercent),
                        kMinAutoCompactThresholdPercent, kMaxAutoCompactThresholdPercent)) {
    return false;
  }
  if (value(env::kProviderKind) != kDvAgentProviderKind ||
      value(env::kAgentProvider) != kDvAgentProvider) {
    return false;
  }
  // Rebuilds the URL from the parts validated above and demands an exact match, so a base URL
  // leading to another host, tenant, workspace or provider is refused.
  if (value(env::kModelBaseUrl) != model_gateway_url(endpoint, tenant_id, workspace_id, provider)) {
    return false;
  }
  // The unset test must stay first: it short-circuits the comparisons that dereference the
  // context, and profile_matches below relies on it too.
  if (!managed_execution ||
      value(env::kMcpSnapshotDigest) != managed_execution->mcp_snapshot_digest ||
      value(env::kToolSnapshotMode) != managed_execution->tool_snapshot_mode ||
      value(env::kToolSnapshotDigest) != managed_execution->tool_snapshot_digest) {
    return false;
  }
  if (!profile_matches(environment, *managed_execution)) return false;
  // Recomputes the proof from the list under test. The task id has no other value check in this
  // method, so the proof is what ties it to the token.
  const auto proof = managed_execution_proof(environment);
  return proof && digest::constant_time_equals(*proof, value(env::kManagedExecutionProof));
}

}  // namespace dravon::sandbox
