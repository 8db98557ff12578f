/*
 * Sorts a claim by provider and specification version, then turns its frozen authorization into a
 * managed execution context. The preflight yields one of three kinds: not this agent, legacy, or a
 * seed holding the claim's digests. ManagedDvAgentSeed::bind later joins that seed with the digest
 * of the MCP servers, which the preflight does not have. Each contradiction or gap becomes a
 * RunFailure, so no partly filled seed is produced.
 */
#include "execution/managed_dv_agent.hpp"

namespace dravon::execution_loop {

namespace {

using Mode = control_plane::LocalCapabilityAuthorizationMode::Kind;

std::unexpected<RunFailure> failure(std::string_view code, std::string_view message) {
  return std::unexpected(RunFailure::create(code, message));
}

constexpr std::string_view kBindingInvalid =
    "Dravon Agent Claim 的规格摘要、能力版本或冻结快照无效";

}  // namespace

std::expected<DvAgentPreflight, RunFailure> managed_dv_agent_preflight(
    const control_plane::ClaimedLease& claim) {
  if (claim.provider != "DV_AGENT") return NotManagedDvAgent{};
  if (!claim.spec_v2) {
    // A claim without the V2 specification counts as legacy only if it carries none of the V2
    // fields. A single stray digest or version makes it a mixture, which is rejected rather than
    // downgraded to legacy.
    if (claim.local_capability_authorization_mode.kind == Mode::kLegacy &&
        !claim.queued_spec_digest && !claim.leased_spec_digest &&
        !claim.local_capability_authorization_digest &&
        !claim.local_capability_authorization_version) {
      return LegacyDvAgent{};
    }
    return failure(codes::kSecurityPolicyRejected,
                   "V1 Dravon Agent 租约混入了 V2 本地能力授权字段");
  }
  // The checks run in order and the first gap decides the code: a claim lacking both the queued
  // and the leased digest reports the queued one.
  if (!claim.queued_spec_digest) {
    return failure(codes::kExecutionSpecBindingInvalid,
                   "V2 Dravon Agent 租约缺少 Queued Spec 摘要");
  }
  if (!claim.leased_spec_digest) {
    return failure(codes::kExecutionSpecBindingInvalid,
                   "V2 Dravon Agent 租约缺少 Leased Spec 摘要");
  }
  if (!claim.local_capability_authorization_digest) {
    return failure(codes::kLocalCapabilityAuthorizationRequired,
                   "V2 Dravon Agent 租约缺少本地能力授权摘要");
  }
  if (!claim.local_capability_authorization_version) {
    return failure(codes::kLocalCapabilityAuthorizationRequired,
                   "V2 Dravon Agent 租约缺少本地能力授权版本");
  }
  if (claim.local_capability_authorization_mode.kind != Mode::kFullAccess) {
    return failure(codes::kLocalCapabilityEnforcementUnavailable,
                   "当前 Runner 不支持租约声明的本地能力模式");
  }
  if (!claim.workspace_model) {
    return failure(codes::kWorkspaceModelConfigurationRequired,
                   "V2 Dravon Agent 租约缺少冻结的工作区模型");
  }
  // An absent agent model is accepted; one that is present must equal the frozen workspace model
  // exactly.
  if (claim.agent_model && *claim.agent_model != claim.workspace_model->model) {
    return failure(codes::kWorkspaceModelBindingInvalid, "Dravon Agent 模型与 Claim 冻结值不一致");
  }
  // The checks above proved each optional dereferenced here to be set; keep them ahead of this
  // line. The mode is written as a constant because only full access gets this far.
  return ManagedDvAgentSeed{*claim.queued_spec_digest, *claim.leased_spec_digest,
                            *claim.local_capability_authorization_digest,
                            std::string(sandbox::kFullAccessMode),
                            *claim.local_capability_authorization_version};
}

std::expected<sandbox::ManagedExecutionContext, RunFailure> ManagedDvAgentSeed::bind(
    std::optional<ManagedDvAgentSeed> seed,
    const std::vector<providers::adapter::McpServerConfig>& servers) {
  // Computed first because both kinds of context include it; an invalid snapshot fails the legacy
  // path too.
  const auto snapshot = providers::adapter::mcp_snapshot_digest(servers);
  if (!snapshot) return failure(codes::kSecurityPolicyRejected, "Runner MCP 冻结快照无效");
  if (!seed) {
    auto context = sandbox::ManagedExecutionContext::legacy(*snapshot);
    if (!context) return failure(codes::kExecutionSpecBindingInvalid, kBindingInvalid);
    return std::move(*context);
  }
  // The seed carries its mode as text, so it is checked again here instead of relying on the
  // preflight having built it.
  if (seed->local_capability_mode != sandbox::kFullAccessMode) {
    return failure(codes::kLocalCapabilityEnforcementUnavailable,
                   "V2 Dravon Agent 本地能力模式不受当前 Runner 支持");
  }
  auto context = sandbox::ManagedExecutionContext::full_access(
      seed->queued_spec_digest, seed->leased_spec_digest, seed->local_capability_digest,
      seed->local_capability_version, *snapshot);
  // The context's own factory may still refuse the values, and that refusal is reported as an
  // invalid binding.
  if (!context) return failure(codes::kExecutionSpecBindingInvalid, kBindingInvalid);
  return std::move(*context);
}

}  // namespace dravon::execution_loop
