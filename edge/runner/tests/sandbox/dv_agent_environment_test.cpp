/*
 * Checks when the environment of a DV-agent run is accepted and when a model egress authorization
 * may be drawn from it. The tests start from a workspace built through the attach calls, alter its
 * environment, managed context or grant where the case needs it, and then query the verdict.
 * Because a proof covers the variables, most tampered environments get a recomputed proof first,
 * so that the rule under test has to do the refusing. The last tests compare a complete
 * authorization field by field and try approval grants of different validity.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "sandbox/fixture.hpp"
#include "sandbox/task_environment.hpp"
#include "sandbox/workspace.hpp"

namespace dravon::sandbox {
namespace {

using fixture::kAgentId;
using fixture::kAttemptId;
using fixture::kTenantId;
using fixture::kWorkItemId;
using fixture::kWorkspaceId;

// Overwrites the first pair with exactly this name in place, so the number and order of the
// variables stay as they were. A name that is absent fails the test instead of being added.
void set_value(Environment& environment, std::string_view name, std::string value) {
  for (auto& pair : environment) {
    if (pair.first == name) {
      pair.second = std::move(value);
      return;
    }
  }
  // FAIL returns from the enclosing function, which must therefore return void. It ends only this
  // helper, and the calling test goes on.
  FAIL() << "no variable " << name;
}

// Drops every pair with exactly this spelling. An absent name is no error, and a copy in another
// letter case stays.
void remove_name(Environment& environment, std::string_view name) {
  std::erase_if(environment, [&](const auto& pair) { return pair.first == name; });
}

// Re-keys the proof after a tampering so that only the tampered rule can refuse the check.
void reprove(Environment& environment) {
  // The old proof goes first, so the new one is computed over an environment without any and the
  // name ends up in the list once.
  remove_name(environment, "DRAVON_MANAGED_EXECUTION_PROOF");
  const auto proof = PreparedWorkspace::managed_execution_proof(environment);
  // If no proof can be computed, the environment is left without one.
  if (proof) environment.emplace_back("DRAVON_MANAGED_EXECUTION_PROOF", *proof);
}

TEST(DvAgentEnvironmentTest, FrozenClaimPasses) {
  PreparedWorkspace workspace = fixture::full_access_run().workspace;
  // This is the control for the table below: its refusals mean something only if the unaltered run
  // is accepted.
  EXPECT_TRUE(workspace.verify_dv_agent_environment());
  // Re-keying an untouched environment changes nothing, so in the table below only the
  // tampered rule can refuse.
  reprove(workspace.environment);
  EXPECT_TRUE(workspace.verify_dv_agent_environment());
}

TEST(DvAgentEnvironmentTest, EachTamperingIsRefused) {
  // A tampering gets the whole workspace rather than just the environment, since one case removes
  // the managed context and leaves the variables alone.
  struct Case {
    const char* name;
    std::function<void(PreparedWorkspace&)> tamper;
    bool reproved;  // whether the proof is recomputed after tampering
  };
  // Has the same form as the digests in the fixture, which repeat the digits 1 to 4, so a refusal
  // comes from the difference and not from a malformed value.
  const std::string other_digest = fixture::digest_of('9');
  const std::vector<Case> cases = {
      {"a changed proven variable",
       [](auto& w) { set_value(w.environment, "DRAVON_WORKSPACE_MODEL_ID", "glm-5"); }, false},
      {"a changed proof",
       [](auto& w) {
         // Not reproved, because reprove would replace this value with a correct proof and undo
         // the tampering.
         set_value(w.environment, "DRAVON_MANAGED_EXECUTION_PROOF", fixture::digest_of('0'));
       },
       false},
      {"a stray PATH", [](auto& w) { w.environment.emplace_back("PATH", "/usr/bin"); }, true},
      {"a required name twice",
       [](auto& w) { w.environment.emplace_back("DRAVON_WORKSPACE_MODEL_ID", "glm-4.6 长上下文"); },
       true},
      {"a required name twice in another case",
       [](auto& w) {
         // The value equals the endpoint the fixture attached, so nothing contradicts it. What is
         // wrong is that the name now occurs twice when letter case is ignored.
         w.environment.emplace_back("dravon_endpoint", "https://api.dravon.example/");
       },
       false},
      {"the API key differs from the token",
       [](auto& w) {
         // A token of the right form, but built from 'b' where the run has 'a', so it conflicts
         // only with the task token.
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_API_KEY", fixture::task_token('b'));
       },
       true},
      {"an endpoint the rule refuses",
       [](auto& w) {
         // The gateway URL is rebuilt from the same endpoint. Otherwise the two would disagree,
         // and that mismatch could hide whether the endpoint rule works.
         set_value(w.environment, "DRAVON_ENDPOINT", "http://127.0.0.2");
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_BASE_URL",
                   model_gateway_url("http://127.0.0.2", kTenantId, kWorkspaceId, "GLM"));
       },
       true},
      {"DRAVON_TENANT differs from the tenant id",
       [](auto& w) { set_value(w.environment, "DRAVON_TENANT", kWorkspaceId); }, true},
      {"an upper-case workspace id",
       [](auto& w) {
         // These are the digits of kWorkspaceId in capitals: the id must be in lower case, not
         // merely equal when case is ignored.
         set_value(w.environment, "DRAVON_WORKSPACE_ID", "7D1E2F3A-4B5C-4D6E-9F70-8A9B0C1D2E3F");
       },
       true},
      {"a profile foreign to the provider",
       [](auto& w) { set_value(w.environment, "DRAVON_WORKSPACE_MODEL_PROFILE", "KIMI"); }, true},
      {"an unknown reasoning effort",
       [](auto& w) {
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_REASONING_EFFORT", "ultra");
       },
       true},
      {"a context window below its range",
       [](auto& w) {
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_CONTEXT_WINDOW_TOKENS", "999");
       },
       true},
      {"a context window with a minus sign",
       [](auto& w) {
         // The digits alone would give 2000, which is above the 999 refused before, so a parser
         // that skips the sign could let this through.
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_CONTEXT_WINDOW_TOKENS", "-2000");
       },
       true},
      {"auto-compact not a boolean word",
       [](auto& w) { set_value(w.environment, "DRAVON_WORKSPACE_MODEL_AUTO_COMPACT", "TRUE"); },
       true},
      {"a threshold above its range",
       [](auto& w) {
         // Other runs in these tests pass with 80 and 90, so the upper limit lies from 90 to 95.
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_AUTO_COMPACT_THRESHOLD_PERCENT", "96");
       },
       true},
      {"another provider kind",
       [](auto& w) { set_value(w.environment, "DRAVON_PROVIDER_KIND", "Codex"); }, true},
      {"another agent provider",
       [](auto& w) { set_value(w.environment, "DRAVON_AGENT_PROVIDER", "dravon"); }, true},
      {"a gateway URL of another workspace",
       [](auto& w) {
         // The attempt id stands where the workspace id belongs. The URL is well formed but does
         // not match the run's own workspace.
         set_value(w.environment, "DRAVON_WORKSPACE_MODEL_BASE_URL",
                   model_gateway_url("https://api.dravon.example", kTenantId, kAttemptId, "GLM"));
       },
       true},
      {"no managed context in the workspace", [](auto& w) { w.managed_execution.reset(); }, true},
      {"an MCP snapshot digest unlike the context",
       [&](auto& w) { set_value(w.environment, "DRAVON_MCP_SNAPSHOT_DIGEST", other_digest); },
       true},
      {"a tool snapshot mode unlike the context",
       [](auto& w) { set_value(w.environment, "DRAVON_TOOL_SNAPSHOT_MODE", "LEGACY_BUILTINS"); },
       true},
      {"a tool snapshot digest unlike the context",
       [&](auto& w) { set_value(w.environment, "DRAVON_TOOL_SNAPSHOT_DIGEST", other_digest); },
       true},
      {"an executionSpecDigest unlike the context",
       [&](auto& w) { set_value(w.environment, "DRAVON_EXECUTION_SPEC_DIGEST", other_digest); },
       true},
      {"a queuedExecutionSpecDigest unlike the context",
       [&](auto& w) {
         set_value(w.environment, "DRAVON_QUEUED_EXECUTION_SPEC_DIGEST", other_digest);
       },
       true},
      {"a capability digest unlike the context",
       [&](auto& w) {
         set_value(w.environment, "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_DIGEST", other_digest);
       },
       true},
      {"a capability version unlike the context",
       [](auto& w) {
         // The context holds version 7, and a lenient number parser would read "+7" as equal. The
         // text itself has to match.
         set_value(w.environment, "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_VERSION", "+7");
       },
       true},
      {"a capability mode unlike the context",
       [](auto& w) {
         set_value(w.environment, "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_MODE", "READ_ONLY");
       },
       true},
      {"the managed flag missing",
       [](auto& w) { remove_name(w.environment, "DRAVON_MANAGED_EXECUTION"); }, true},
      {"both managed and legacy flags",
       [](auto& w) { w.environment.emplace_back("DRAVON_LEGACY_RUNNER_EXECUTION", "1"); }, true},
      {"an empty environment", [](auto& w) { w.environment.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh run, so one tampering cannot carry over into the next.
    PreparedWorkspace workspace = fixture::full_access_run().workspace;
    // Tampering comes before the new proof. In the other order the proof would still describe the
    // old values and would itself cause the refusal.
    c.tamper(workspace);
    if (c.reproved) reprove(workspace.environment);
    EXPECT_FALSE(workspace.verify_dv_agent_environment());
    // The authorization has to be withheld as well, so a caller that asks for it directly gets
    // nothing from a refused environment.
    EXPECT_FALSE(workspace.model_egress_authorization());
  }
}

// The proof is not recomputed after the renaming, so the one made for the upper-case name must
// still be accepted.
TEST(DvAgentEnvironmentTest, RequiredNameInLowerCaseCountsAsThatName) {
  PreparedWorkspace workspace = fixture::full_access_run().workspace;
  for (auto& pair : workspace.environment) {
    if (pair.first == "DRAVON_WORKSPACE_MODEL_ID") pair.first = "dravon_workspace_model_id";
  }
  EXPECT_TRUE(workspace.verify_dv_agent_environment());
}

// Verification and authorization are separate verdicts: a legacy context passes the first and
// still gets nothing from the second.
TEST(DvAgentEnvironmentTest, LegacyRunVerifiesButNeverYieldsABrokerAuthorization) {
  PreparedWorkspace workspace = fixture::bare_workspace();
  const std::string token = fixture::task_token('d');
  // The agent and work item ids are left out, and the run must verify without them. ASSERT stops
  // the test here if attaching fails, before the checks run on a half-built environment.
  ASSERT_TRUE(workspace.attach_task_context({.endpoint = fixture::kEndpoint,
                                             .task_token = token,
                                             .tenant_id = kTenantId,
                                             .workspace_id = kWorkspaceId,
                                             .task_id = kAttemptId}));
  ASSERT_TRUE(workspace.attach_workspace_model_context(
      {.endpoint = fixture::kEndpoint,
       .task_token = token,
       .tenant_id = kTenantId,
       .workspace_id = kWorkspaceId,
       .model_provider = "KIMI",
       .model_id = "kimi-k2",
       .model_profile = "KIMI",
       .reasoning_effort = "medium",
       .context_window_tokens = 128000,
       .auto_compact = true,
       .auto_compact_threshold_percent = 90},
      *ManagedExecutionContext::legacy(fixture::digest_of('4'))));
  EXPECT_TRUE(workspace.verify_dv_agent_environment());
  EXPECT_FALSE(workspace.model_egress_authorization());
}

TEST(DvAgentEnvironmentTest, VerifiedFullAccessRunYieldsACompleteAuthorization) {
  const fixture::DvRun run = fixture::full_access_run();
  const auto authorization = run.workspace.model_egress_authorization();
  ASSERT_TRUE(authorization);
  // The digests follow the argument order of full_access in the fixture: '1' is the queued spec,
  // '2' the spec, '3' the capability and '4' the MCP snapshot. As they all differ, a swap shows
  // up. The endpoint keeps its trailing slash, while the gateway URL is the one built without it.
  const egress_broker::ModelEgressAuthorization expected{
      .task_id = kAttemptId,
      .task_token = run.token,
      .endpoint = std::string(fixture::kEndpoint) + "/",
      .gateway_base_url = model_gateway_url(fixture::kEndpoint, kTenantId, kWorkspaceId, "GLM"),
      .execution_spec_digest = fixture::digest_of('2'),
      .queued_execution_spec_digest = fixture::digest_of('1'),
      .local_capability_digest = fixture::digest_of('3'),
      .local_capability_mode = "FULL_ACCESS",
      .mcp_snapshot_digest = fixture::digest_of('4'),
      .tool_snapshot_mode = "FULL_ACCESS",
      .tool_snapshot_digest = tool_snapshot_digest("FULL_ACCESS"),
      .tenant_id = kTenantId,
      .workspace_id = kWorkspaceId,
      .model_provider = "GLM",
      .model_profile = "GLM",
      .model = "glm-4.6 长上下文",
      .development_context = run.development_context,
      .auto_approval_grant = std::nullopt,
      .work_item_id = kWorkItemId,
      .local_capability_version = 7,
  };
  EXPECT_EQ(*authorization, expected);
}

// Builds a grant as JSON in unpadded URL-safe base64. The worker id is inserted without escaping,
// so it must hold no quotes or backslashes.
std::string grant(std::string_view worker_id, std::uint64_t expires_at) {
  const std::string json =
      std::string(R"({"schema":"dravon.system-operation-grant.v1","tenantId":")") + kTenantId +
      R"(","workspaceId":")" + kWorkspaceId + R"(","actorId":"actor-1","workerId":")" +
      std::string(worker_id) + R"(","applicationId":"app-1","operationId":"op-1","attemptId":")" +
      kAttemptId +
      R"(","input":{"accountId":"acc-1","workflowId":"wf-1","nodeId":"node-1","nodeVersion":"3",)"
      R"("action":"APPROVE","opinion":"","idempotencyKey":"key-1"},)"
      R"("servers":[{"serverId":"srv-1","serverName":"审批"}],"expiresAtEpochSeconds":)" +
      std::to_string(expires_at) + "}";
  return base64::encode(json, base64::Alphabet::kUrlSafe, base64::Padding::kForbidden);
}

// A grant is optional, as the test above gets an authorization without one. One that is present
// but not valid withholds the whole authorization instead of being dropped.
TEST(DvAgentEnvironmentTest, AutoApprovalGrantMustBeValidForThisRun) {
  constexpr std::uint64_t kFarFuture = 4102444800;  // 2100-01-01
  struct Case {
    const char* name;
    std::string grant;
    bool authorized;
  };
  // The first grant is the control, and the others each change one argument: the expiry to one
  // second after the epoch, or the worker to an id that is not the agent's.
  const Case cases[] = {
      {"grant for this worker", grant(kAgentId, kFarFuture), true},
      {"expired grant", grant(kAgentId, 1), false},
      {"grant for another worker", grant(kWorkItemId, kFarFuture), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::DvRun run = fixture::full_access_run();
    // The grant is a workspace field and not a variable, so setting it needs no new proof.
    run.workspace.auto_approval_grant = c.grant;
    const auto authorization = run.workspace.model_egress_authorization();
    EXPECT_EQ(authorization.has_value(), c.authorized);
    // Refused cases have no value to look into. Where there is one, the grant must be passed on in
    // its encoded form, unchanged.
    if (authorization) {
      EXPECT_EQ(authorization->auto_approval_grant, c.grant);
    }
  }
}

}  // namespace
}  // namespace dravon::sandbox
