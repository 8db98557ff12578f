/*
 * Checks the environment variables that a prepared workspace hands to its agent, and the keyed
 * proof over them. Values are attached in steps: the task context brings the token and ids, an
 * optional development context follows, and the model context adds its pairs, the execution flags
 * and finally the proof, which is an HMAC keyed with the token and so needs the task context
 * first. The expected proof text is assembled here by hand and hashed, so a change in field order,
 * naming or length encoding shows up as a mismatch. Refusal tables start from valid defaults and
 * spoil what the case names.
 */
#include "sandbox/task_environment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/digest.hpp"
#include "base/proof_headers.hpp"
#include "sandbox/fixture.hpp"
#include "sandbox/workspace.hpp"
#include "testing/expected_matchers.hpp"

namespace dravon::sandbox {
namespace {

using dravon::testing::HasError;

using fixture::kAgentId;
using fixture::kAttemptId;
using fixture::kEndpoint;
using fixture::kTenantId;
using fixture::kWorkItemId;
using fixture::kWorkspaceId;
using ::testing::ElementsAre;
using ::testing::Pair;

// The matcher compares the pairs in order, so both the set of names and their sequence are fixed.
// The tenant appears under two names. With agent, work item and mode all given there are nine
// pairs.
TEST(TaskEnvironmentTest, NormalRunEnvironmentNameByName) {
  PreparedWorkspace workspace = fixture::bare_workspace();
  const std::string token = fixture::task_token('a');
  ASSERT_TRUE(workspace.attach_task_context({.endpoint = kEndpoint,
                                             .task_token = token,
                                             .tenant_id = kTenantId,
                                             .workspace_id = kWorkspaceId,
                                             .agent_id = kAgentId,
                                             .task_id = kAttemptId,
                                             .work_item_id = kWorkItemId,
                                             .task_mode = "SQUAD_LEADER_SUMMARY"}));
  EXPECT_THAT(
      workspace.environment,
      ElementsAre(Pair("DRAVON_TOKEN", token), Pair("DRAVON_ENDPOINT", kEndpoint),
                  Pair("DRAVON_TENANT", kTenantId), Pair("DRAVON_TENANT_ID", kTenantId),
                  Pair("DRAVON_WORKSPACE_ID", kWorkspaceId), Pair("DRAVON_TASK_ID", kAttemptId),
                  Pair("DRAVON_AGENT_ID", kAgentId), Pair("DRAVON_WORK_ITEM_ID", kWorkItemId),
                  Pair("DRAVON_TASK_MODE", "SQUAD_LEADER_SUMMARY")));
  EXPECT_EQ(workspace.task_token, token);
  EXPECT_FALSE(workspace.managed_execution);
}

// Each case starts from values that are accepted elsewhere and spoils one of them, so the shared
// error code can still be traced to a single rule.
TEST(TaskEnvironmentTest, TaskContextRefusals) {
  const std::string token = fixture::task_token('b');
  struct Case {
    const char* name;
    std::string endpoint = kEndpoint;
    // Has no default, so each case names its token, even where another field is the wrong one.
    std::string token;
    std::string tenant = kTenantId;
    std::optional<std::string_view> agent = kAgentId;
    std::string task = kAttemptId;
    std::optional<std::string_view> work_item = kWorkItemId;
    std::optional<std::string_view> mode = std::nullopt;
  };
  // A full token has 69 bytes, 5 of prefix and 64 of hex digits. Replacing the last b with B keeps
  // the length, so only the letter's case can be the reason for refusal; the cases of 68 and 70
  // bytes test the length.
  std::string upper_hex_token = token;
  upper_hex_token.back() = 'B';
  // The other task id is a well-formed one, so it is refused for not being the workspace's
  // attempt. A task mode needs both the agent id and the work item, and leaving out either is
  // enough for a refusal.
  const Case cases[] = {
      {.name = "token with an upper-case hex digit", .token = upper_hex_token},
      {.name = "token of 68 bytes", .token = token.substr(0, 68)},
      {.name = "token of 70 bytes", .token = token + "0"},
      {.name = "token with a foreign prefix", .token = "xxxx_" + token.substr(5)},
      {.name = "endpoint refused by the endpoint rule",
       .endpoint = "ftp://x.example.com",
       .token = token},
      {.name = "upper-case tenant",
       .token = token,
       .tenant = "0B8F6A1E-3C2D-4E5F-8A9B-1C2D3E4F5A6B"},
      {.name = "agent id not a uuid", .token = token, .agent = "agent-1"},
      {.name = "task id differs from the attempt",
       .token = token,
       .task = "11111111-2222-3333-4444-555555555555"},
      {.name = "task mode without agent id",
       .token = token,
       .agent = std::nullopt,
       .mode = "SQUAD_LEADER_COORDINATION"},
      {.name = "task mode without work item",
       .token = token,
       .work_item = std::nullopt,
       .mode = "SQUAD_LEADER_COORDINATION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedWorkspace workspace = fixture::bare_workspace();
    const auto result = workspace.attach_task_context({.endpoint = c.endpoint,
                                                       .task_token = c.token,
                                                       .tenant_id = c.tenant,
                                                       .workspace_id = kWorkspaceId,
                                                       .agent_id = c.agent,
                                                       .task_id = c.task,
                                                       .work_item_id = c.work_item,
                                                       .task_mode = c.mode});
    ASSERT_THAT(result, HasError(SandboxError::kTaskContextDenied));
    // A refusal must add nothing: a partly filled environment could otherwise be taken for an
    // attached one.
    EXPECT_TRUE(workspace.environment.empty());
    EXPECT_FALSE(workspace.task_token);
  }
}

// A token may be attached once. The second round plants only a lower-case name by hand and no
// other pair, so the refusal there can come only from comparing names without regard to case.
TEST(TaskEnvironmentTest, SecondTaskContextIsRefusedEvenWhenSpelledInLowerCase) {
  const std::string token = fixture::task_token('c');
  for (const bool lower_case : {false, true}) {
    SCOPED_TRACE(lower_case ? "lower case" : "same spelling");
    PreparedWorkspace workspace = fixture::bare_workspace();
    if (lower_case) {
      workspace.environment.emplace_back("dravon_token", "x");
    } else {
      // Agent, work item and mode are left out, which is accepted: they are optional as long as no
      // mode asks for them.
      ASSERT_TRUE(workspace.attach_task_context({.endpoint = kEndpoint,
                                                 .task_token = token,
                                                 .tenant_id = kTenantId,
                                                 .workspace_id = kWorkspaceId,
                                                 .task_id = kAttemptId}));
    }
    const auto before = workspace.environment;
    const auto again = workspace.attach_task_context({.endpoint = kEndpoint,
                                                      .task_token = token,
                                                      .tenant_id = kTenantId,
                                                      .workspace_id = kWorkspaceId,
                                                      .task_id = kAttemptId});
    ASSERT_THAT(again, HasError(SandboxError::kTaskContextDenied));
    EXPECT_EQ(workspace.environment, before);
  }
}

// The second value is refused although it differs from the first, and the first stays as it was:
// attaching again does not replace.
TEST(TaskEnvironmentTest, DevelopmentContextOnlyOnce) {
  PreparedWorkspace workspace = fixture::bare_workspace();
  ASSERT_TRUE(workspace.attach_development_context("{\"database\":\"dev\"}"));
  const auto again = workspace.attach_development_context("{}");
  ASSERT_THAT(again, HasError(SandboxError::kTaskContextDenied));
  EXPECT_THAT(workspace.environment,
              ElementsAre(Pair("DRAVON_DEVELOPMENT_CONTEXT", "{\"database\":\"dev\"}")));
}

// The canonical text written out line by line, independently of the code under test.
std::string line(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::to_string(value.size()) + ":" + std::string(value) + "\n";
}

// The proof text of fixture::full_access_run() for a given profile, written out line by line
// independently of the code under test; without capabilities the five optional fields are empty.
std::string full_access_proof_text(std::string_view profile, bool with_capabilities) {
  // An absent field keeps its line with an empty value, for example "executionSpecDigest=0:", so
  // the number and order of the lines do not depend on what is present.
  const auto optional = [&](std::string_view value) {
    return with_capabilities ? value : std::string_view{};
  };
  // Each digest field gets a different digit, so two fields exchanged by mistake would change the
  // proof.
  const std::string digest_2 = fixture::digest_of('2');
  const std::string digest_1 = fixture::digest_of('1');
  const std::string digest_3 = fixture::digest_of('3');
  // The order of these lines is part of what is signed. The endpoint keeps its trailing slash
  // here, while the gateway address in the same text is built without it.
  return std::string(proof_headers::kManagedExecutionProof) + line("profile", profile) +
         line("providerKind", "DvAgent") + line("agentProvider", "dravon-workspace") +
         line("endpoint", kEndpoint + std::string("/")) + line("tenantId", kTenantId) +
         line("workspaceId", kWorkspaceId) + line("taskId", kAttemptId) +
         line("gatewayBaseUrl", model_gateway_url(kEndpoint, kTenantId, kWorkspaceId, "GLM")) +
         line("modelProvider", "GLM") + line("modelProfile", "GLM") +
         line("model", "glm-4.6 长上下文") + line("modelContextWindowTokens", "200000") +
         line("modelReasoningEffort", "high") + line("modelAutoCompact", "true") +
         line("modelAutoCompactThresholdPercent", "80") +
         line("executionSpecDigest", optional(digest_2)) +
         line("queuedExecutionSpecDigest", optional(digest_1)) +
         line("localCapabilityDigest", optional(digest_3)) +
         line("localCapabilityVersion", optional("7")) +
         line("localCapabilityMode", optional("FULL_ACCESS")) +
         line("mcpSnapshotDigest", fixture::digest_of('4')) +
         line("toolSnapshotMode", "FULL_ACCESS") +
         line("toolSnapshotDigest", tool_snapshot_digest("FULL_ACCESS"));
}

// Checks the full run in two parts: first each pair and its position, then the proof recomputed
// from the text built above.
TEST(TaskEnvironmentTest, DvAgentRunEnvironmentNameByNameWithRecomputedProof) {
  const fixture::DvRun run = fixture::full_access_run();
  const Environment& environment = run.workspace.environment;
  // Spelled out in full and not taken from model_gateway_url, which the code under test may use
  // itself.
  const std::string gateway = std::string(kEndpoint) + "/v1/tenants/" + kTenantId + "/workspaces/" +
                              kWorkspaceId + "/model-providers/gateway/GLM";
  // The hashed text is a fixed header followed by "mode=11:FULL_ACCESS" and a newline.
  const std::string tool_digest = digest::sha256_hex(
      std::string(proof_headers::kToolSnapshotDigest) + line("mode", "FULL_ACCESS"));
  // 8 pairs from the task context, 1 development context, 14 from the model context, 1 managed
  // flag, 5 capability fields and 1 proof make 30. This has to stop the test on failure, because
  // the next line reads the last element.
  ASSERT_EQ(environment.size(), 30u);
  const std::string proof = environment.back().second;
  // The model's API key is the task token again, under a second name. The last entry compares the
  // proof with itself, so it fixes only the name and the final position; the value is checked
  // below.
  EXPECT_THAT(
      environment,
      ElementsAre(
          Pair("DRAVON_TOKEN", run.token), Pair("DRAVON_ENDPOINT", kEndpoint + std::string("/")),
          Pair("DRAVON_TENANT", kTenantId), Pair("DRAVON_TENANT_ID", kTenantId),
          Pair("DRAVON_WORKSPACE_ID", kWorkspaceId), Pair("DRAVON_TASK_ID", kAttemptId),
          Pair("DRAVON_AGENT_ID", kAgentId), Pair("DRAVON_WORK_ITEM_ID", kWorkItemId),
          Pair("DRAVON_DEVELOPMENT_CONTEXT", run.development_context),
          Pair("DRAVON_WORKSPACE_MODEL_REASONING_EFFORT", "high"),
          Pair("DRAVON_PROVIDER_KIND", "DvAgent"),
          Pair("DRAVON_AGENT_PROVIDER", "dravon-workspace"),
          Pair("DRAVON_WORKSPACE_MODEL_BASE_URL", gateway),
          Pair("DRAVON_WORKSPACE_MODEL_API_KEY", run.token),
          Pair("DRAVON_WORKSPACE_MODEL_ID", "glm-4.6 长上下文"),
          Pair("DRAVON_WORKSPACE_MODEL_PROVIDER", "GLM"),
          Pair("DRAVON_WORKSPACE_MODEL_PROFILE", "GLM"),
          Pair("DRAVON_WORKSPACE_MODEL_CONTEXT_WINDOW_TOKENS", "200000"),
          Pair("DRAVON_WORKSPACE_MODEL_AUTO_COMPACT", "true"),
          Pair("DRAVON_WORKSPACE_MODEL_AUTO_COMPACT_THRESHOLD_PERCENT", "80"),
          Pair("DRAVON_MCP_SNAPSHOT_DIGEST", fixture::digest_of('4')),
          Pair("DRAVON_TOOL_SNAPSHOT_MODE", "FULL_ACCESS"),
          Pair("DRAVON_TOOL_SNAPSHOT_DIGEST", tool_digest), Pair("DRAVON_MANAGED_EXECUTION", "1"),
          Pair("DRAVON_EXECUTION_SPEC_DIGEST", fixture::digest_of('2')),
          Pair("DRAVON_QUEUED_EXECUTION_SPEC_DIGEST", fixture::digest_of('1')),
          Pair("DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_DIGEST", fixture::digest_of('3')),
          Pair("DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_VERSION", "7"),
          Pair("DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_MODE", "FULL_ACCESS"),
          Pair("DRAVON_MANAGED_EXECUTION_PROOF", proof)));

  EXPECT_EQ(proof, digest::hmac_sha256_hex(run.token, full_access_proof_text("V2", true)));
  EXPECT_EQ(run.workspace.managed_execution, run.context);
}

// A legacy run is marked by its own flag and must carry neither the managed flag nor any of the
// five capability fields, since the two flags together would make the profile invalid.
TEST(TaskEnvironmentTest, LegacyRunCarriesOnlyTheLegacyFlagAndItsProfileInTheProof) {
  PreparedWorkspace workspace = fixture::bare_workspace();
  const std::string token = fixture::task_token('d');
  ASSERT_TRUE(workspace.attach_task_context({.endpoint = kEndpoint,
                                             .task_token = token,
                                             .tenant_id = kTenantId,
                                             .workspace_id = kWorkspaceId,
                                             .task_id = kAttemptId}));
  auto context = ManagedExecutionContext::legacy(fixture::digest_of('4'));
  ASSERT_TRUE(context);
  // Uses the lowest window and threshold that are accepted: 999 and 49 are refused in the next
  // test. The CUSTOM provider may name a known profile other than itself, here DEEPSEEK.
  ASSERT_TRUE(workspace.attach_workspace_model_context({.endpoint = kEndpoint,
                                                        .task_token = token,
                                                        .tenant_id = kTenantId,
                                                        .workspace_id = kWorkspaceId,
                                                        .model_provider = "CUSTOM",
                                                        .model_id = "deepseek-chat",
                                                        .model_profile = "DEEPSEEK",
                                                        .reasoning_effort = "",
                                                        .context_window_tokens = 1000,
                                                        .auto_compact = false,
                                                        .auto_compact_threshold_percent = 50},
                                                       *context));
  EXPECT_TRUE(has_environment_name(workspace.environment, "DRAVON_LEGACY_RUNNER_EXECUTION"));
  // Looks for the names one by one, so a failure says which one leaked into the legacy run.
  for (std::string_view name :
       {"DRAVON_MANAGED_EXECUTION", "DRAVON_EXECUTION_SPEC_DIGEST",
        "DRAVON_QUEUED_EXECUTION_SPEC_DIGEST", "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_DIGEST",
        "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_VERSION",
        "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_MODE"}) {
    EXPECT_FALSE(has_environment_name(workspace.environment, name)) << name;
  }
  // An empty effort is passed on as an empty value; the pair is still one of the 14 counted below.
  EXPECT_EQ(
      unique_environment_value(workspace.environment, "DRAVON_WORKSPACE_MODEL_REASONING_EFFORT"),
      "");
  EXPECT_EQ(unique_environment_value(workspace.environment, "DRAVON_TOOL_SNAPSHOT_MODE"),
            "LEGACY_BUILTINS");
  // 6 pairs from a task context without agent, work item or mode, 14 from the model context, the
  // legacy flag and the proof: 22 in all.
  EXPECT_EQ(workspace.environment.size(), 6u + 14u + 1u + 1u);
  EXPECT_TRUE(workspace.verify_dv_agent_environment());
}

// The model context is refused as a whole: after each case the environment is exactly what the
// task context left, and no execution context is kept.
TEST(TaskEnvironmentTest, ModelContextRefusalsLeaveTheEnvironmentUnchanged) {
  struct Case {
    const char* name;
    std::string provider = "GLM";
    std::string model = "glm-4.6";
    std::string profile = "GLM";
    std::string effort = "low";
    std::uint64_t window = 1000;
    std::uint64_t threshold = 95;
  };
  // Where a provider is spoiled, the profile gets the same text, so the pair agrees and the form
  // of the name is what fails. The blank model id has an ideographic space between two plain ones,
  // so trimming ASCII blanks alone would not find it empty. The window's upper end is 10000000,
  // one below the refused value.
  const Case cases[] = {
      {.name = "provider GLM with profile ANTHROPIC", .profile = "ANTHROPIC"},
      {.name = "own provider with profile AUTO", .provider = "ACME_AI", .profile = "AUTO"},
      {.name = "CUSTOM with an unknown profile", .provider = "CUSTOM", .profile = "ACME_AI"},
      {.name = "lower-case provider", .provider = "glm", .profile = "glm"},
      {.name = "provider of 41 bytes",
       .provider = std::string(41, 'A'),
       .profile = std::string(41, 'A')},
      {.name = "reasoning effort with a capital", .effort = "High"},
      {.name = "blank model id", .model = " \u3000 "},
      {.name = "model id with a control byte", .model = "glm\x7f"},
      {.name = "model id of 301 bytes", .model = std::string(301, 'm')},
      {.name = "context window 999", .window = 999},
      {.name = "context window 10000001", .window = 10000001},
      {.name = "threshold 49", .threshold = 49},
      {.name = "threshold 96", .threshold = 96},
  };
  const std::string token = fixture::task_token('e');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedWorkspace workspace = fixture::bare_workspace();
    // Needed so that the refusal comes from the spoiled field. Without a token the call would fail
    // with the same error for another reason.
    ASSERT_TRUE(workspace.attach_task_context({.endpoint = kEndpoint,
                                               .task_token = token,
                                               .tenant_id = kTenantId,
                                               .workspace_id = kWorkspaceId,
                                               .task_id = kAttemptId}));
    const auto before = workspace.environment;
    const auto result = workspace.attach_workspace_model_context(
        {.endpoint = kEndpoint,
         .task_token = token,
         .tenant_id = kTenantId,
         .workspace_id = kWorkspaceId,
         .model_provider = c.provider,
         .model_id = c.model,
         .model_profile = c.profile,
         .reasoning_effort = c.effort,
         .context_window_tokens = c.window,
         .auto_compact = true,
         .auto_compact_threshold_percent = c.threshold},
        *ManagedExecutionContext::legacy(fixture::digest_of('4')));
    ASSERT_THAT(result, HasError(SandboxError::kTaskContextDenied));
    EXPECT_EQ(workspace.environment, before);
    EXPECT_FALSE(workspace.managed_execution);
  }
}

// CUSTOM may take a profile of another name; other providers tried here must match theirs, and the
// generic AUTO does not help ACME_AI. Two empty names are equal and still refused, so equality
// alone is not the rule.
TEST(TaskEnvironmentTest, ModelProfileRules) {
  EXPECT_TRUE(valid_model_profile_for_provider("CUSTOM", "GLM"));
  EXPECT_TRUE(valid_model_profile_for_provider("CUSTOM", "OPENAI_COMPATIBLE"));
  EXPECT_FALSE(valid_model_profile_for_provider("GLM", "ANTHROPIC"));
  EXPECT_TRUE(valid_model_profile_for_provider("ACME_AI", "ACME_AI"));
  EXPECT_FALSE(valid_model_profile_for_provider("ACME_AI", "AUTO"));
  EXPECT_FALSE(valid_model_profile_for_provider("", ""));
}

TEST(TaskEnvironmentTest, ModelContextWithoutTaskContextKeepsItsPairsButFailsTheProof) {
  // The proof is keyed with DRAVON_TOKEN, which only the task context appends.
  PreparedWorkspace workspace = fixture::bare_workspace();
  const auto result = workspace.attach_workspace_model_context(
      {.endpoint = kEndpoint,
       .task_token = fixture::task_token('f'),
       .tenant_id = kTenantId,
       .workspace_id = kWorkspaceId,
       .model_provider = "GLM",
       .model_id = "glm-4.6",
       .model_profile = "GLM",
       .reasoning_effort = "",
       .context_window_tokens = 4096,
       .auto_compact = true,
       .auto_compact_threshold_percent = 60},
      *ManagedExecutionContext::legacy(fixture::digest_of('4')));
  ASSERT_THAT(result, HasError(SandboxError::kTaskContextDenied));
  // The 14 model pairs and the legacy flag are there; only the proof is missing. Unlike the
  // refusals above, this failure comes after the pairs were appended, so a caller cannot conclude
  // from the error that the environment is unchanged.
  EXPECT_EQ(workspace.environment.size(), 15u);
  EXPECT_FALSE(has_environment_name(workspace.environment, "DRAVON_MANAGED_EXECUTION_PROOF"));
  EXPECT_TRUE(workspace.managed_execution);
}

// Both trailing slashes go, not just one; a single leftover would give a double slash before v1.
TEST(TaskEnvironmentTest, GatewayUrlDropsTrailingSlashesWhileTheEndpointIsKept) {
  EXPECT_EQ(model_gateway_url("https://api.example.com//", "t", "w", "GLM"),
            "https://api.example.com/v1/tenants/t/workspaces/w/model-providers/gateway/GLM");
}

// The first refused id is one digit short, 35 characters in place of 36. The other two have the
// right length: one has a plus sign where the first hyphen belongs, the other ends in g, which is
// no hex digit.
TEST(TaskEnvironmentTest, ContextIdForm) {
  EXPECT_TRUE(valid_context_id(kTenantId));
  EXPECT_FALSE(valid_context_id("0b8f6a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6"));
  EXPECT_FALSE(valid_context_id("0b8f6a1e+3c2d-4e5f-8a9b-1c2d3e4f5a6b"));
  EXPECT_FALSE(valid_context_id("0b8f6a1e-3c2d-4e5f-8a9b-1c2d3e4f5a6g"));
}

// Builds variants of one valid environment and checks which profile goes into the proof text,
// which fields may be absent and which make a proof impossible.
TEST(ManagedExecutionProofTest, ProfileAndOptionalFields) {
  using Env = Environment;
  // Works on its own copy, so the shared environments below stay unchanged. Names are compared
  // exactly here, unlike in the code under test, which ignores case.
  const auto without = [](Env env, std::initializer_list<std::string_view> names) {
    std::erase_if(env, [&](const auto& pair) {
      return std::find(names.begin(), names.end(), pair.first) != names.end();
    });
    return env;
  };
  const auto with = [](Env env, std::string_view name, std::string_view value) {
    env.emplace_back(std::string(name), std::string(value));
    return env;
  };
  const fixture::DvRun run = fixture::full_access_run();
  // The proof is taken out, since it is the output to be computed again; 29 of the 30 pairs
  // remain.
  const Env base = without(run.workspace.environment, {"DRAVON_MANAGED_EXECUTION_PROOF"});
  const Env no_flags = without(base, {"DRAVON_MANAGED_EXECUTION"});
  const Env no_capabilities =
      without(base, {"DRAVON_EXECUTION_SPEC_DIGEST", "DRAVON_QUEUED_EXECUTION_SPEC_DIGEST",
                     "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_DIGEST",
                     "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_VERSION",
                     "DRAVON_LOCAL_CAPABILITY_AUTHORIZATION_MODE"});
  // Appends a second copy of each pair that was dropped for no_capabilities, which are the five
  // capability fields.
  Env repeated_capabilities = base;
  for (const auto& pair : base) {
    if (std::find(no_capabilities.begin(), no_capabilities.end(), pair) == no_capabilities.end()) {
      repeated_capabilities.push_back(pair);
    }
  }
  // 29 and 5 give 34. A misspelled name in the list above would drop nothing and leave this sum
  // short.
  ASSERT_EQ(repeated_capabilities.size(), base.size() + 5);
  struct Case {
    const char* name;
    Env environment;
    const char* profile;  // null: no proof
    bool with_capabilities = true;
  };
  // The profile depends on the two flags. The managed flag alone with value 1 gives V2, the legacy
  // flag alone gives V1_LEGACY, and both, neither or another value gives INVALID, which still
  // produces a proof, though over a different text. A name that occurs twice, in whatever case,
  // reads as absent: a doubled managed flag beside the legacy one therefore gives V1_LEGACY. For a
  // required field or the key, absent means no proof at all.
  const Case cases[] = {
      {"managed", base, "V2"},
      {"managed and legacy", with(base, "DRAVON_LEGACY_RUNNER_EXECUTION", "1"), "INVALID"},
      {"managed flag not 1", with(no_flags, "DRAVON_MANAGED_EXECUTION", "true"), "INVALID"},
      {"managed flag twice reads as absent",
       with(with(base, "dravon_managed_execution", "1"), "DRAVON_LEGACY_RUNNER_EXECUTION", "1"),
       "V1_LEGACY"},
      {"legacy", with(no_flags, "DRAVON_LEGACY_RUNNER_EXECUTION", "1"), "V1_LEGACY"},
      {"no flag", no_flags, "INVALID"},
      {"optional capability fields absent", no_capabilities, "V2", false},
      {"optional fields repeated read as empty", repeated_capabilities, "V2", false},
      {"required field missing", without(base, {"DRAVON_TASK_ID"}), nullptr},
      {"required field repeated", with(base, "DRAVON_WORKSPACE_MODEL_ID", "other"), nullptr},
      {"key repeated", with(base, "dravon_token", fixture::task_token('b')), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proof = PreparedWorkspace::managed_execution_proof(c.environment);
    if (c.profile == nullptr) {
      EXPECT_FALSE(proof);
    } else {
      ASSERT_TRUE(proof);
      // Absent and repeated capability fields are expected to give the very same proof, the one
      // over empty values.
      EXPECT_EQ(*proof, digest::hmac_sha256_hex(
                            run.token, full_access_proof_text(c.profile, c.with_capabilities)));
    }
  }
}

// Each of the four digest positions gets one malformed value in turn, with the others valid, so a
// position that is not checked would be noticed. The forms tried are upper case at the right
// length, 63 characters and 65 characters.
TEST(ManagedExecutionProofTest, ContextsNeedWellFormedDigestsAndAVersion) {
  const std::string d = fixture::digest_of('a');
  const std::string upper(64, 'A');
  const std::string short_digest(63, 'a');
  EXPECT_TRUE(ManagedExecutionContext::full_access(d, d, d, 1, d));
  // Version 0 is refused while 1 passes, so a forgotten version cannot be taken for a real one.
  EXPECT_FALSE(ManagedExecutionContext::full_access(d, d, d, 0, d));
  EXPECT_FALSE(ManagedExecutionContext::full_access(upper, d, d, 1, d));
  EXPECT_FALSE(ManagedExecutionContext::full_access(d, short_digest, d, 1, d));
  EXPECT_FALSE(ManagedExecutionContext::full_access(d, d, d + "0", 1, d));
  EXPECT_FALSE(ManagedExecutionContext::full_access(d, d, d, 1, upper));
  EXPECT_FALSE(ManagedExecutionContext::legacy(short_digest));
  const auto legacy = ManagedExecutionContext::legacy(d);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->tool_snapshot_mode, "LEGACY_BUILTINS");
  // The text is written out as a literal here, without the helper: LEGACY_BUILTINS has 15
  // characters.
  EXPECT_EQ(legacy->tool_snapshot_digest,
            digest::sha256_hex(std::string(proof_headers::kToolSnapshotDigest) +
                               "mode=15:LEGACY_BUILTINS\n"));
  // The mode is part of the hashed text, so a digest made for one mode does not fit the other.
  EXPECT_NE(legacy->tool_snapshot_digest, tool_snapshot_digest("FULL_ACCESS"));
}

}  // namespace
}  // namespace dravon::sandbox
