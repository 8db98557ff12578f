/*
 * Checks the task and model settings of a run and adds them to a prepared workspace's environment
 * as name and value pairs. Each attach method refuses a name that is already present, so an
 * earlier value is neither replaced nor doubled. The model step also stores the managed execution
 * context in the workspace, then computes a proof from the finished environment and appends it.
 * The small validators accept narrow text forms, which lets the gateway URL be joined from its
 * parts without escaping.
 */
#include "sandbox/task_environment.hpp"

#include <array>
#include <utility>

#include "base/hex.hpp"
#include "base/proof_headers.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "net/endpoint.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

namespace {

// With the custom provider a profile must come from this list; with another provider it must equal
// the provider's name, listed here or not.
constexpr std::array<std::string_view, 7> kKnownProfiles = {
    "GLM", "AUTO", "KIMI", "DEEPSEEK", "ANTHROPIC", "CONSERVATIVE", "OPENAI_COMPATIBLE"};
constexpr std::array<std::string_view, 7> kReasoningEfforts = {"none", "minimal", "low", "medium",
                                                               "high", "xhigh",   "max"};
constexpr std::string_view kCustomProvider = "CUSTOM";
// Counted in bytes, so a model id of 150 two-byte characters just fits.
constexpr std::size_t kMaxModelIdBytes = 300;

bool is_known_profile(std::string_view profile) {
  for (std::string_view known : kKnownProfiles) {
    if (profile == known) return true;
  }
  return false;
}

// Compares names and ignores values: a pair that repeats an existing one exactly still counts as a
// clash. Callers ask before appending, so a clash adds none of the pairs.
bool any_name_present(const Environment& environment, const Environment& pairs) {
  for (const auto& pair : pairs) {
    if (has_environment_name(environment, pair.first)) return true;
  }
  return false;
}

void append_pairs(Environment& environment, Environment pairs) {
  for (auto& pair : pairs) environment.push_back(std::move(pair));
}

std::pair<std::string, std::string> pair_of(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value)};
}

}  // namespace

// A token is the fixed prefix followed by exactly 64 lower-case hex digits. The length is compared
// first, so the loop sees exactly those 64 characters; upper-case digits are refused.
bool valid_task_token(std::string_view token) {
  const std::string_view prefix = proof_headers::kTaskTokenPrefix;
  if (token.size() != prefix.size() + 64 || !token.starts_with(prefix)) return false;
  for (char c : token.substr(prefix.size())) {
    if (!hex::is_lower_digit(c)) return false;
  }
  return true;
}

bool valid_context_id(std::string_view id) { return text_forms::is_uuid(id); }

// One to 40 characters from A-Z, 0-9 and underscore. The name becomes a path segment of the
// gateway URL, so a slash or a space must not get through.
bool valid_model_provider(std::string_view provider) {
  if (provider.empty() || provider.size() > 40) return false;
  for (char c : provider) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool valid_model_id(std::string_view model) {
  if (model.size() > kMaxModelIdBytes || !utf8::is_valid(model) || utf8::trim(model).empty()) {
    return false;
  }
  // Read as unsigned char because bytes of multi-byte UTF-8 characters are above 127: 0xC3 as a
  // signed char is -61 and would be refused as a control character.
  for (unsigned char c : model) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

// CUSTOM with GLM passes, and so does GLM with GLM. KIMI with GLM fails because the names differ,
// and CUSTOM with CUSTOM fails because CUSTOM is not a known profile.
bool valid_model_profile_for_provider(std::string_view provider, std::string_view profile) {
  // A profile's own form is the provider form.
  if (!is_known_profile(profile) && !valid_model_provider(profile)) return false;
  if (provider == kCustomProvider) return is_known_profile(profile);
  return profile == provider;
}

// Empty means no effort was chosen and is accepted; the variable is then still written, with an
// empty value.
bool valid_reasoning_effort(std::string_view effort) {
  if (effort.empty()) return true;
  for (std::string_view known : kReasoningEfforts) {
    if (effort == known) return true;
  }
  return false;
}

// Trailing slashes are dropped first, so an endpoint ending in two slashes gives the same URL as
// one ending in none. The ids and provider are inserted as they are, so callers must validate them
// beforehand.
std::string model_gateway_url(std::string_view endpoint, std::string_view tenant_id,
                              std::string_view workspace_id, std::string_view model_provider) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  std::string url(endpoint);
  url.append("/v1/tenants/").append(tenant_id);
  url.append("/workspaces/").append(workspace_id);
  url.append("/model-providers/gateway/").append(model_provider);
  return url;
}

// All checks come before the first change, so a denied task leaves both the environment and the
// stored token as they were.
std::expected<void, SandboxError> PreparedWorkspace::attach_task_context(const TaskContext& task) {
  const auto& [endpoint, token, tenant_id, workspace_id, agent_id, task_id, work_item_id,
               task_mode] = task;
  const auto denied = std::unexpected(SandboxError::kTaskContextDenied);
  if (!endpoint::valid_control_plane_endpoint(endpoint) || !valid_task_token(token)) return denied;
  if (!valid_context_id(tenant_id) || !valid_context_id(workspace_id) ||
      !valid_context_id(task_id) || (agent_id && !valid_context_id(*agent_id)) ||
      (work_item_id && !valid_context_id(*work_item_id))) {
    return denied;
  }
  // The task must be the very attempt this workspace was prepared for.
  if (task_id != attempt_id) return denied;
  // A task mode only makes sense for a known worker on a known work item.
  if (task_mode && (!agent_id || !work_item_id)) return denied;

  Environment pairs = {pair_of(env::kToken, token),
                       pair_of(env::kEndpoint, endpoint),
                       pair_of(env::kTenant, tenant_id),
                       pair_of(env::kTenantId, tenant_id),
                       pair_of(env::kWorkspaceId, workspace_id),
                       pair_of(env::kTaskId, task_id)};
  if (agent_id) pairs.push_back(pair_of(env::kAgentId, *agent_id));
  if (work_item_id) pairs.push_back(pair_of(env::kWorkItemId, *work_item_id));
  if (task_mode) pairs.push_back(pair_of(env::kTaskMode, *task_mode));
  // This also refuses a second attach, since the first one left these names behind.
  if (any_name_present(environment, pairs)) return denied;

  append_pairs(environment, std::move(pairs));
  task_token = std::string(token);
  return {};
}

// The text itself is not examined here; the only ground for refusal is a context already attached.
std::expected<void, SandboxError> PreparedWorkspace::attach_development_context(
    std::string development_context) {
  if (has_environment_name(environment, env::kDevelopmentContext)) {
    return std::unexpected(SandboxError::kTaskContextDenied);
  }
  environment.emplace_back(std::string(env::kDevelopmentContext), std::move(development_context));
  return {};
}

std::expected<void, SandboxError> PreparedWorkspace::attach_workspace_model_context(
    const WorkspaceModelContext& model, ManagedExecutionContext context) {
  const auto& [endpoint, token, tenant_id, workspace_id, model_provider, model_id, model_profile,
               reasoning_effort, context_window_tokens, auto_compact,
               auto_compact_threshold_percent] = model;
  const auto denied = std::unexpected(SandboxError::kTaskContextDenied);
  if (!valid_task_token(token) || !endpoint::valid_control_plane_endpoint(endpoint)) return denied;
  if (!valid_context_id(tenant_id) || !valid_context_id(workspace_id)) return denied;
  // Both ends of the context window and compaction threshold ranges are allowed.
  if (!valid_model_provider(model_provider) || !valid_model_id(model_id) ||
      !valid_reasoning_effort(reasoning_effort) ||
      !valid_model_profile_for_provider(model_provider, model_profile) ||
      context_window_tokens < kMinContextWindowTokens ||
      context_window_tokens > kMaxContextWindowTokens ||
      auto_compact_threshold_percent < kMinAutoCompactThresholdPercent ||
      auto_compact_threshold_percent > kMaxAutoCompactThresholdPercent) {
    return denied;
  }
  const std::string gateway_url =
      model_gateway_url(endpoint, tenant_id, workspace_id, model_provider);
  // A workspace takes one managed execution context; a second is refused before any pair is built.
  if (managed_execution) return denied;

  // The task token doubles as the API key, and the base URL is the gateway's, so the agent's model
  // calls go there with the run's own token.
  Environment pairs = {
      pair_of(env::kModelReasoningEffort, reasoning_effort),
      pair_of(env::kProviderKind, kDvAgentProviderKind),
      pair_of(env::kAgentProvider, kDvAgentProvider),
      pair_of(env::kModelBaseUrl, gateway_url),
      pair_of(env::kModelApiKey, token),
      pair_of(env::kModelId, model_id),
      pair_of(env::kModelProvider, model_provider),
      pair_of(env::kModelProfile, model_profile),
      pair_of(env::kModelContextWindowTokens, std::to_string(context_window_tokens)),
      pair_of(env::kModelAutoCompact, auto_compact ? "true" : "false"),
      pair_of(env::kModelAutoCompactThresholdPercent,
              std::to_string(auto_compact_threshold_percent)),
      pair_of(env::kMcpSnapshotDigest, context.mcp_snapshot_digest),
      pair_of(env::kToolSnapshotMode, context.tool_snapshot_mode),
      pair_of(env::kToolSnapshotDigest, context.tool_snapshot_digest),
  };
  // Exactly one of the two markers is set to 1: managed execution together with the full-access
  // digests, version and mode, or legacy execution with none of these.
  if (const FullAccessProfile* full = context.full_access_profile()) {
    pairs.push_back(pair_of(env::kManagedExecution, "1"));
    pairs.push_back(pair_of(env::kExecutionSpecDigest, full->execution_spec_digest));
    pairs.push_back(pair_of(env::kQueuedExecutionSpecDigest, full->queued_execution_spec_digest));
    pairs.push_back(pair_of(env::kLocalCapabilityDigest, full->local_capability_digest));
    pairs.push_back(
        pair_of(env::kLocalCapabilityVersion, std::to_string(full->local_capability_version)));
    pairs.push_back(pair_of(env::kLocalCapabilityMode, full->local_capability_mode));
  } else {
    pairs.push_back(pair_of(env::kLegacyRunnerExecution, "1"));
  }
  // The proof's name is checked separately because its pair does not exist yet.
  if (any_name_present(environment, pairs) ||
      has_environment_name(environment, env::kManagedExecutionProof)) {
    return denied;
  }

  // The order matters: the pairs were copied from the context before it is moved away here, and
  // the proof is computed once they are in the environment. The proof goes in last, so it is not
  // part of its own input.
  append_pairs(environment, std::move(pairs));
  managed_execution = std::move(context);
  const auto proof = managed_execution_proof(environment);
  if (!proof) return denied;
  environment.emplace_back(std::string(env::kManagedExecutionProof), *proof);
  return {};
}

}  // namespace dravon::sandbox
