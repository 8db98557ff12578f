/*
 * Builds managed execution contexts and computes the proof that ties an agent's environment to its
 * task token. The two factories validate their digests and fix the tool snapshot mode with its
 * digest. The proof reads the environment in a fixed field order, writes it as canonical text and
 * signs that with the token. Verification repeats the same computation, so a change to a field,
 * its name or its order invalidates proofs made before.
 */
#include "sandbox/managed_execution_proof.hpp"

#include <array>
#include <utility>

#include "base/hex.hpp"
#include "base/proof_headers.hpp"
#include "base/proof_text.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {

std::expected<ManagedExecutionContext, SandboxError> ManagedExecutionContext::full_access(
    std::string_view queued_execution_spec_digest, std::string_view execution_spec_digest,
    std::string_view local_capability_digest, std::uint64_t local_capability_version,
    std::string_view mcp_snapshot_digest) {
  // The version starts at 1; 0 is refused like a malformed digest, with the same error.
  if (!hex::is_lower_sha256(queued_execution_spec_digest) ||
      !hex::is_lower_sha256(execution_spec_digest) ||
      !hex::is_lower_sha256(local_capability_digest) ||
      !hex::is_lower_sha256(mcp_snapshot_digest) || local_capability_version == 0) {
    return std::unexpected(SandboxError::kTaskContextDenied);
  }
  // Filled by position, queued digest first. Both digests are strings, so swapping them would
  // still compile.
  FullAccessProfile profile{
      std::string(queued_execution_spec_digest), std::string(execution_spec_digest),
      std::string(local_capability_digest), std::string(kFullAccessMode), local_capability_version};
  // The sandbox:: qualifier is needed: inside this class the plain name finds the member
  // tool_snapshot_digest, not the free function.
  return ManagedExecutionContext{std::string(mcp_snapshot_digest),
                                 sandbox::tool_snapshot_digest(kFullAccessMode), std::move(profile),
                                 std::string(kFullAccessMode)};
}

// Needs only the MCP digest, as a legacy context has no execution spec or local capability to
// bind.
std::expected<ManagedExecutionContext, SandboxError> ManagedExecutionContext::legacy(
    std::string_view mcp_snapshot_digest) {
  if (!hex::is_lower_sha256(mcp_snapshot_digest)) {
    return std::unexpected(SandboxError::kTaskContextDenied);
  }
  return ManagedExecutionContext{std::string(mcp_snapshot_digest),
                                 sandbox::tool_snapshot_digest(kLegacyBuiltinsMode),
                                 LegacyBuiltinsProfile{}, std::string(kLegacyBuiltinsMode)};
}

// Hashes nothing but the mode under its header, so equal modes give equal digests.
std::string tool_snapshot_digest(std::string_view mode) {
  return proof_text::CanonicalText(proof_headers::kToolSnapshotDigest)
      .field("mode", mode)
      .sha256_hex();
}

namespace {

// Links a name in the proof text to the variable that supplies it. A required field without a
// unique value means no proof at all.
struct ProofField {
  std::string_view field;
  std::string_view variable;
  bool required;
};

// Proof fields after "profile", in the order they are written.
constexpr std::array<ProofField, 22> kProofFields = {{
    {"providerKind", env::kProviderKind, true},
    {"agentProvider", env::kAgentProvider, true},
    {"endpoint", env::kEndpoint, true},
    {"tenantId", env::kTenantId, true},
    {"workspaceId", env::kWorkspaceId, true},
    {"taskId", env::kTaskId, true},
    {"gatewayBaseUrl", env::kModelBaseUrl, true},
    {"modelProvider", env::kModelProvider, true},
    {"modelProfile", env::kModelProfile, true},
    {"model", env::kModelId, true},
    {"modelContextWindowTokens", env::kModelContextWindowTokens, true},
    {"modelReasoningEffort", env::kModelReasoningEffort, true},
    {"modelAutoCompact", env::kModelAutoCompact, true},
    {"modelAutoCompactThresholdPercent", env::kModelAutoCompactThresholdPercent, true},
    {"executionSpecDigest", env::kExecutionSpecDigest, false},
    {"queuedExecutionSpecDigest", env::kQueuedExecutionSpecDigest, false},
    {"localCapabilityDigest", env::kLocalCapabilityDigest, false},
    {"localCapabilityVersion", env::kLocalCapabilityVersion, false},
    {"localCapabilityMode", env::kLocalCapabilityMode, false},
    {"mcpSnapshotDigest", env::kMcpSnapshotDigest, true},
    {"toolSnapshotMode", env::kToolSnapshotMode, true},
    {"toolSnapshotDigest", env::kToolSnapshotDigest, true},
}};

// Managed "1" alone gives "V2" and legacy "1" alone gives "V1_LEGACY". Managed "0" beside legacy
// "1" gives "INVALID", because a managed marker is judged first.
std::string_view proof_profile(const Environment& environment) {
  const auto managed = unique_environment_value(environment, env::kManagedExecution);
  const auto legacy = unique_environment_value(environment, env::kLegacyRunnerExecution);
  if (managed) return (*managed == "1" && !legacy) ? "V2" : "INVALID";
  if (legacy && *legacy == "1") return "V1_LEGACY";
  return "INVALID";
}

}  // namespace

// Returns none if the token or a required field is missing or duplicated. An "INVALID" profile
// does not stop it; verification rules that case out beforehand with profile_matches.
std::optional<std::string> PreparedWorkspace::managed_execution_proof(
    const Environment& environment) {
  proof_text::CanonicalText text(proof_headers::kManagedExecutionProof);
  text.field("profile", proof_profile(environment));
  for (const ProofField& f : kProofFields) {
    const auto value = unique_environment_value(environment, f.variable);
    if (!value && f.required) return std::nullopt;
    // An absent optional field is still written, as empty, so a legacy proof has the same fields
    // in the same order as a full-access one.
    text.field(f.field, value.value_or(std::string_view{}));
  }
  // The token serves as the HMAC key and is not written into the text.
  const auto key = unique_environment_value(environment, env::kToken);
  if (!key) return std::nullopt;
  return text.hmac_hex(*key);
}

}  // namespace dravon::sandbox
