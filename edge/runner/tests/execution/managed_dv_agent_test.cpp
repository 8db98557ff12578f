// The binding checks of a claim for the platform's own agent, and its binding.
#include "execution/managed_dv_agent.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace dravon::execution_loop {
namespace {

using control_plane::ClaimedLease;
using Mode = control_plane::LocalCapabilityAuthorizationMode;
using providers::adapter::McpServerConfig;

const std::string kQueued(64, 'a');
const std::string kLeased(64, 'b');
const std::string kCapability(64, 'c');

// A complete V2 claim of the platform's agent.
ClaimedLease v2_claim() {
  ClaimedLease claim;
  claim.attempt_id = "a-1";
  claim.provider = "DV_AGENT";
  claim.spec_v2 = true;
  claim.queued_spec_digest = kQueued;
  claim.leased_spec_digest = kLeased;
  claim.local_capability_authorization_digest = kCapability;
  claim.local_capability_authorization_version = 3;
  claim.local_capability_authorization_mode = Mode{Mode::Kind::kFullAccess, ""};
  claim.workspace_model = control_plane::WorkspaceModelSelection{};
  claim.workspace_model->provider = "OPENAI";
  claim.workspace_model->model = "gpt-x";
  claim.agent_model = "gpt-x";
  return claim;
}

ClaimedLease v1_claim() {
  ClaimedLease claim;
  claim.attempt_id = "a-1";
  claim.provider = "DV_AGENT";
  return claim;
}

std::string describe_managed(const std::expected<DvAgentPreflight, RunFailure>& result) {
  if (!result) {
    return "fail:" + result.error().code + "|" + result.error().message +
           (result.error().reportable ? "" : "|not reported");
  }
  if (std::holds_alternative<NotManagedDvAgent>(*result)) return "not managed";
  if (std::holds_alternative<LegacyDvAgent>(*result)) return "legacy";
  return "seed";
}

TEST(ManagedDvAgentPreflight, ChecksTheBindingFieldsInOrder) {
  using Change = std::function<void(ClaimedLease&)>;
  struct Case {
    std::string name;
    std::function<ClaimedLease()> base;
    Change change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another provider, whatever its fields", v2_claim,
       [](ClaimedLease& c) {
         c.provider = "CLAUDE_CODE";
         c.queued_spec_digest.reset();
       },
       "not managed"},
      {"only the exact kind", v2_claim, [](ClaimedLease& c) { c.provider = "dv_agent"; },
       "not managed"},
      {"complete V2", v2_claim, [](ClaimedLease&) {}, "seed"},
      {"both spec digests missing: the queued one", v2_claim,
       [](ClaimedLease& c) {
         c.queued_spec_digest.reset();
         c.leased_spec_digest.reset();
       },
       "fail:EXECUTION_SPEC_BINDING_INVALID|V2 Dravon Agent 租约缺少 Queued Spec 摘要"},
      {"leased digest missing", v2_claim, [](ClaimedLease& c) { c.leased_spec_digest.reset(); },
       "fail:EXECUTION_SPEC_BINDING_INVALID|V2 Dravon Agent 租约缺少 Leased Spec 摘要"},
      {"authorisation digest missing", v2_claim,
       [](ClaimedLease& c) { c.local_capability_authorization_digest.reset(); },
       "fail:LOCAL_CAPABILITY_AUTHORIZATION_REQUIRED|V2 Dravon Agent 租约缺少本地能力授权摘要"},
      {"authorisation version missing", v2_claim,
       [](ClaimedLease& c) { c.local_capability_authorization_version.reset(); },
       "fail:LOCAL_CAPABILITY_AUTHORIZATION_REQUIRED|V2 Dravon Agent 租约缺少本地能力授权版本"},
      {"mode absent under V2", v2_claim,
       [](ClaimedLease& c) {
         c.local_capability_authorization_mode = Mode{Mode::Kind::kOther, "MISSING"};
       },
       "fail:LOCAL_CAPABILITY_ENFORCEMENT_UNAVAILABLE|当前 Runner 不支持租约声明的本地能力模式"},
      {"mode LEGACY under V2", v2_claim,
       [](ClaimedLease& c) { c.local_capability_authorization_mode = Mode{}; },
       "fail:LOCAL_CAPABILITY_ENFORCEMENT_UNAVAILABLE|当前 Runner 不支持租约声明的本地能力模式"},
      {"workspace model missing", v2_claim, [](ClaimedLease& c) { c.workspace_model.reset(); },
       "fail:WORKSPACE_MODEL_CONFIGURATION_REQUIRED|V2 Dravon Agent 租约缺少冻结的工作区模型"},
      {"agent model absent passes", v2_claim, [](ClaimedLease& c) { c.agent_model.reset(); },
       "seed"},
      {"agent model differs in case only", v2_claim,
       [](ClaimedLease& c) { c.agent_model = "GPT-X"; },
       "fail:WORKSPACE_MODEL_BINDING_INVALID|Dravon Agent 模型与 Claim 冻结值不一致"},
      {"V1 without binding fields", v1_claim, [](ClaimedLease&) {}, "legacy"},
      {"V1 with a version", v1_claim,
       [](ClaimedLease& c) { c.local_capability_authorization_version = 1; },
       "fail:SECURITY_POLICY_REJECTED|V1 Dravon Agent 租约混入了 V2 本地能力授权字段"},
      {"V1 with FULL_ACCESS", v1_claim,
       [](ClaimedLease& c) {
         c.local_capability_authorization_mode = Mode{Mode::Kind::kFullAccess, ""};
       },
       "fail:SECURITY_POLICY_REJECTED|V1 Dravon Agent 租约混入了 V2 本地能力授权字段"},
      {"V1 with a queued digest", v1_claim, [](ClaimedLease& c) { c.queued_spec_digest = kQueued; },
       "fail:SECURITY_POLICY_REJECTED|V1 Dravon Agent 租约混入了 V2 本地能力授权字段"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedLease claim = c.base();
    c.change(claim);
    EXPECT_EQ(describe_managed(managed_dv_agent_preflight(claim)), c.expected);
  }
  const auto seed = managed_dv_agent_preflight(v2_claim());
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(std::get<ManagedDvAgentSeed>(*seed),
            (ManagedDvAgentSeed{kQueued, kLeased, kCapability, "FULL_ACCESS", 3}));
}

std::string describe_managed(
    const std::expected<sandbox::ManagedExecutionContext, RunFailure>& result) {
  if (!result) {
    return "fail:" + result.error().code + "|" + result.error().message +
           (result.error().reportable ? "" : "|not reported");
  }
  return result->full_access_profile() != nullptr ? "full access" : "legacy";
}

TEST(ManagedDvAgentSeed, BindsTheSeedWithTheMcpSnapshot) {
  const McpServerConfig server{.name = "files",
                               .transport = "STDIO",
                               .command = "/usr/bin/files-mcp",
                               .args = {},
                               .env = {},
                               .timeout_ms = 30000,
                               .literal_headers = false,
                               .allowed_tools = {},
                               .auto_approve = {}};
  const ManagedDvAgentSeed seed{kQueued, kLeased, kCapability, "FULL_ACCESS", 3};
  const std::string invalid =
      "fail:EXECUTION_SPEC_BINDING_INVALID|"
      "Dravon Agent Claim 的规格摘要、能力版本或冻结快照无效";
  struct Case {
    std::string name;
    std::optional<ManagedDvAgentSeed> seed;
    std::vector<McpServerConfig> servers;
    std::string expected;
  };
  auto with = [&](auto change) {
    ManagedDvAgentSeed changed = seed;
    change(changed);
    return changed;
  };
  const std::vector<Case> cases = {
      {"legacy", std::nullopt, {server}, "legacy"},
      {"full access", seed, {server}, "full access"},
      {"full access without servers", seed, {}, "full access"},
      {"duplicate servers",
       seed,
       {server, server},
       "fail:SECURITY_POLICY_REJECTED|Runner MCP 冻结快照无效"},
      {"duplicate servers, legacy",
       std::nullopt,
       {server, server},
       "fail:SECURITY_POLICY_REJECTED|Runner MCP 冻结快照无效"},
      {"mode other than full access",
       with([](auto& s) { s.local_capability_mode = "LEGACY"; }),
       {server},
       "fail:LOCAL_CAPABILITY_ENFORCEMENT_UNAVAILABLE|V2 Dravon Agent 本地能力模式不受当前 Runner "
       "支持"},
      {"upper-case digest",
       with([](auto& s) { s.queued_spec_digest = std::string(64, 'A'); }),
       {server},
       invalid},
      {"short digest", with([](auto& s) { s.local_capability_digest = "abc"; }), {server}, invalid},
      {"version 0", with([](auto& s) { s.local_capability_version = 0; }), {server}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bound = ManagedDvAgentSeed::bind(c.seed, c.servers);
    EXPECT_EQ(describe_managed(bound), c.expected);
    if (bound) {
      EXPECT_EQ(bound->mcp_snapshot_digest, providers::adapter::mcp_snapshot_digest(c.servers));
    }
  }
  const auto bound = ManagedDvAgentSeed::bind(seed, {server});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound->full_access_profile(),
            (sandbox::FullAccessProfile{kQueued, kLeased, kCapability, "FULL_ACCESS", 3}));
}

}  // namespace
}  // namespace dravon::execution_loop
