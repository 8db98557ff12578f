/*
 * Supplies the sandbox tests with fixed ids, a fixed clock and builders for workspaces, runs,
 * manifests and verifiers. The values fit together: the manifest, the binding and the verifier
 * share tenant, run, attempt and key, so a test gets a valid set and breaks just the part it is
 * about. Builders that check a failed step abort the process, because a half-built object could
 * make a test that expects a refusal pass for the wrong reason.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/proof_headers.hpp"
#include "sandbox/workspace.hpp"
#include "testing/scratch_dir.hpp"

namespace dravon::sandbox {
// Names instead of bytes in assertion messages.
inline void PrintTo(SandboxError error, std::ostream* out) { *out << sandbox_error_name(error); }
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads belong in
// dravon::sandbox and would not be found in the fixture namespace.
inline void PrintTo(WorkspaceVerificationError error, std::ostream* out) {
  *out << workspace_verification_message(error);
}
}  // namespace dravon::sandbox

// Shared values and builders for the sandbox tests.
namespace dravon::sandbox::fixture {

// Has no trailing slash. full_access_run adds one, which lets the tests see how both forms are
// handled.
inline constexpr const char* kEndpoint = "https://api.dravon.example";
// The ids are lower-case and all different, so a value that lands in the wrong field is noticed.
inline constexpr const char* kTenantId = "0b8f6a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6b";
inline constexpr const char* kWorkspaceId = "7d1e2f3a-4b5c-4d6e-9f70-8a9b0c1d2e3f";
// Serves as the attempt id of the workspace, manifest and binding, and also as the task id of the
// runs.
inline constexpr const char* kAttemptId = "01936f4e-8a2b-7c3d-9e4f-5a6b7c8d9e0f";
inline constexpr const char* kAgentId = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
inline constexpr const char* kWorkItemId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// Digests are 64 lower-case hex digits: `c` must be one.
inline std::string digest_of(char c) { return std::string(64, c); }

// The prefix is followed by 64 characters: 63 times `c` and a final 0. Different values of `c`
// give different tokens of the same form.
inline std::string task_token(char c) {
  return std::string(proof_headers::kTaskTokenPrefix) + std::string(63, c) + "0";
}

// A workspace record without a directory, for the environment operations.
inline PreparedWorkspace bare_workspace() {
  PreparedWorkspace workspace;
  workspace.attempt_id = kAttemptId;
  // Both fencing tokens are 3, the number that the manifest below carries.
  workspace.fencing_token = 3;
  workspace.lease_fencing_token = 3;
  return workspace;
}

// Keeps the inputs next to the workspace made from them, so a test can compare results with what
// was attached.
struct DvRun {
  PreparedWorkspace workspace;
  std::string token;
  std::string development_context;
  ManagedExecutionContext context;
};

// A DV-agent run with the full-access profile, as the execution loop attaches it.
inline DvRun full_access_run() {
  DvRun run{bare_workspace(), task_token('a'), R"({"databases":[{"name":"dev"}]})", {}};
  // The result is dereferenced unchecked, so the arguments must stay valid. The queued spec digest
  // comes before the spec digest, then the capability digest with its version 7, then the MCP
  // snapshot digest.
  run.context = *ManagedExecutionContext::full_access(digest_of('1'), digest_of('2'),
                                                      digest_of('3'), 7, digest_of('4'));
  const std::string endpoint = std::string(kEndpoint) + "/";
  // The steps run in this order and stop at the first that fails. Task and model context get the
  // same endpoint, token, tenant and workspace, as the environment check compares them.
  if (!run.workspace.attach_task_context({.endpoint = endpoint,
                                          .task_token = run.token,
                                          .tenant_id = kTenantId,
                                          .workspace_id = kWorkspaceId,
                                          .agent_id = kAgentId,
                                          .task_id = kAttemptId,
                                          .work_item_id = kWorkItemId}) ||
      !run.workspace.attach_development_context(run.development_context) ||
      !run.workspace.attach_workspace_model_context({.endpoint = endpoint,
                                                     .task_token = run.token,
                                                     .tenant_id = kTenantId,
                                                     .workspace_id = kWorkspaceId,
                                                     .model_provider = "GLM",
                                                     .model_id = "glm-4.6 长上下文",
                                                     .model_profile = "GLM",
                                                     .reasoning_effort = "high",
                                                     .context_window_tokens = 200000,
                                                     .auto_compact = true,
                                                     .auto_compact_threshold_percent = 80},
                                                    run.context)) {
    std::abort();
  }
  return run;
}

// Tests pass this time in place of the system clock, so limits can be hit to the second.
inline constexpr std::uint64_t kNow = 1765000000;
inline const std::string kSigningKey(32, 'k');

// A version 3 manifest as the control plane issues it, signed with kSigningKey: repository,
// one network host, every capability, valid for an hour around kNow.
inline lease::SignedAttemptManifest manifest() {
  const std::string now = std::to_string(kNow);
  const std::string text =
      std::string("version=3\ntenant_id=tenant-1\nrun_id=run-1\nattempt_id=") + kAttemptId +
      "\nfencing_token=3\ndeadline_at_epoch_seconds=" + std::to_string(kNow + 3600) +
      "\npolicy_version=2"
      "\ngranted_capabilities=filesystem.read,filesystem.write,network.call,tool.execute"
      "\nrepository=https://git.example.com/org/repo.git\nrelative_path=repo/app"
      "\nnetwork_hosts=api.example.com"
      "\ntraceparent=00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\ntracestate="
      "\nfreeze_tenant_id=tenant-1\nfreeze_workspace_id=ws-1\nfreeze_version=1"
      "\nfreeze_frozen=false\nfreeze_incident=\nfreeze_issued_at=" +
      std::to_string(kNow - 10) + "\nfreeze_expires_at=" + std::to_string(kNow + 600) +
      "\nfreeze_signature=sig\n--signature=00\n";
  auto parsed = lease::SignedAttemptManifest::parse_wire(text);
  if (!parsed) std::abort();
  // The text is parsed with 00 as its signature, because the HMAC needs signed_text() from the
  // parsed manifest. The computed value then replaces it.
  parsed->signature = digest::hmac_sha256(kSigningKey, parsed->signed_text());
  return *parsed;
}

// Signs a manifest changed after parsing, as the issuer would have.
inline lease::SignedAttemptManifest resigned(lease::SignedAttemptManifest m) {
  // Works on its own copy, so the caller's manifest keeps the old signature.
  m.signature = digest::hmac_sha256(kSigningKey, m.signed_text());
  return m;
}

// The defaults match manifest(). Another run id gives a binding that is valid in itself but
// belongs to a different run.
inline lease::ExecutionBinding binding(const char* run_id = "run-1") {
  return *lease::ExecutionBinding::create("tenant-1", run_id, kAttemptId);
}

// Returns the verifier through its interface, with the key that signs the manifests. It is bound
// to run-1 and to kNow.
inline std::unique_ptr<lease::AttemptManifestVerifier> verifier() {
  auto v = lease::HmacAttemptManifestVerifier::create(kSigningKey, binding(), kNow);
  if (!v) std::abort();
  return std::make_unique<lease::HmacAttemptManifestVerifier>(std::move(*v));
}

using TempDir = dravon::test::TempDir;

}  // namespace dravon::sandbox::fixture
