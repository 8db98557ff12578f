/*
 * Turns a prepared workspace into the set of values a loopback broker needs to relay model calls,
 * or into nothing when the run does not qualify. The environment is verified first, then the run
 * must have a full-access profile, then any auto-approval grant must hold for this run at the
 * present time. Digests are taken from the managed execution context, while the ids, token,
 * addresses and model settings are read from the environment. Every refusal looks the same to the
 * caller: an empty result.
 */
#include "sandbox/model_egress_authorization.hpp"

#include <chrono>

#include "lease/auto_approval.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

namespace {

std::uint64_t now_epoch_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count; cast directly, -1 would become
  // 18446744073709551615, so it is held at 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> optional_string(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::optional<egress_broker::ModelEgressAuthorization>
PreparedWorkspace::model_egress_authorization() const {
  if (!verify_dv_agent_environment() || !managed_execution) return std::nullopt;
  const FullAccessProfile* full = managed_execution->full_access_profile();
  if (!full) return std::nullopt;
  const auto single = [&](std::string_view name) {
    return unique_environment_value(environment, name);
  };

  // A run without a grant skips this check, but a grant that does not hold refuses the whole
  // authorization instead of being dropped from it. Missing ids are passed as empty text here; the
  // check of required values below refuses them in any case.
  if (auto_approval_grant &&
      !auto_approval::valid_for(*auto_approval_grant, single(env::kTenantId).value_or(""),
                                single(env::kWorkspaceId).value_or(""),
                                single(env::kTaskId).value_or(""), single(env::kAgentId),
                                now_epoch_seconds())) {
    return std::nullopt;
  }

  const auto task_id = single(env::kTaskId);
  const auto token = single(env::kToken);
  const auto endpoint = single(env::kEndpoint);
  const auto gateway = single(env::kModelBaseUrl);
  const auto tenant_id = single(env::kTenantId);
  const auto workspace_id = single(env::kWorkspaceId);
  const auto provider = single(env::kModelProvider);
  const auto profile = single(env::kModelProfile);
  const auto model = single(env::kModelId);
  if (!task_id || !token || !endpoint || !gateway || !tenant_id || !workspace_id || !provider ||
      !profile || !model) {
    return std::nullopt;
  }

  // The values read are views, so each is copied into its own string. The development context and
  // work item id may be absent without refusing the run.
  return egress_broker::ModelEgressAuthorization{
      .task_id = std::string(*task_id),
      .task_token = std::string(*token),
      .endpoint = std::string(*endpoint),
      .gateway_base_url = std::string(*gateway),
      .execution_spec_digest = full->execution_spec_digest,
      .queued_execution_spec_digest = full->queued_execution_spec_digest,
      .local_capability_digest = full->local_capability_digest,
      .local_capability_mode = full->local_capability_mode,
      .mcp_snapshot_digest = managed_execution->mcp_snapshot_digest,
      .tool_snapshot_mode = managed_execution->tool_snapshot_mode,
      .tool_snapshot_digest = managed_execution->tool_snapshot_digest,
      .tenant_id = std::string(*tenant_id),
      .workspace_id = std::string(*workspace_id),
      .model_provider = std::string(*provider),
      .model_profile = std::string(*profile),
      .model = std::string(*model),
      .development_context = optional_string(single(env::kDevelopmentContext)),
      .auto_approval_grant = auto_approval_grant,
      .work_item_id = optional_string(single(env::kWorkItemId)),
      .local_capability_version = full->local_capability_version,
  };
}

}  // namespace dravon::sandbox
