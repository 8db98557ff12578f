/*
 * Checks how the environment of an agent process is put together from the runner's own variables,
 * the prepared workspace's pairs, the endpoint and an optional model broker. Most tests fill an
 * AgentEnvironmentInputs, call compose_agent_environment and look at the resulting list, either
 * whole and in order or name by name. The remaining tests cover the helpers for runtime pairs,
 * workspace limits and placeholder substitution. The inputs hold pointers to the workspace and the
 * broker, so both must outlive each call.
 */
#include "providers/agent_environment.hpp"

#include <gtest/gtest.h>

#include "providers/printers.hpp"

namespace dravon::providers::adapter {
namespace {

// Returns the first match and compares names case-sensitively. A second pair of the same name
// further on would go unnoticed here; only a comparison of the whole list catches that.
std::optional<std::string> value_of(const EnvironmentList& environment, std::string_view name) {
  for (const auto& [n, v] : environment) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> names_of(const EnvironmentList& environment) {
  std::vector<std::string> names;
  for (const auto& [n, v] : environment) names.push_back(n);
  return names;
}

// A runner environment that mixes ordinary variables with ones that must not reach an agent. It
// also holds near misses: a lowercase claudecode name, a LOGNAME that is not valid UTF-8, and a
// relative CLI path.
const EnvironmentList kRunner = {
    {"PATH", "/runner/bin"},
    {"HOME", "/Users/dev"},
    {"USER", "dev"},
    {"LOGNAME", "bad\xFF"},
    {"CLAUDECODE", "1"},
    {"CLAUDECODE_SOMETHING", "1"},
    {"claudecode_lower", "kept"},
    {"CLAUDE_CODE_SSE_PORT", "9"},
    {"DRAVON_RUNTIME_HANDOFF_NONCE", "n"},
    {"dravon_desktop_bridge_token", "secret"},
    {"DRAVON_DESKTOP_ACCESS_TOKEN", "requester"},
    {"DRAVON_EXECUTION_SIGNING_KEY_FILE", "/keys/runner.key"},
    {"DRAVON_RUNNER_DEVELOPMENT_DATABASE_CONFIG", "postgres://db"},
    {"DRAVON_TOKEN", "user-token"},
    {"DRAVON_AGENTIC_NODE_PATH", "/opt/node"},
    {"DRAVON_AGENTIC_CLI_PATH", "relative/cli"},
    {"DRAVON_AGENTIC_NODE_VERSION", "22.1.0"},
    {"DRAVON_LAUNCHED_BY", "desktop"},
    {"ELECTRON_RUN_AS_NODE", "true"},
    {"OTHER", "x"},
};

// The pairs collide on purpose with other sources: the provider kind is also set by the
// composition, DRAVON_TOKEN also exists in the runner's variables, and the bridge token comes in
// mixed case.
sandbox::PreparedWorkspace workspace() {
  sandbox::PreparedWorkspace w;
  w.traceparent = "00-trace-01";
  w.environment = {{"DRAVON_TASK_ID", "t1"},
                   {"DRAVON_PROVIDER_KIND", "FromWorkspace"},
                   {"Dravon_Desktop_Bridge_Token", "leak"},
                   {"DRAVON_TOKEN", "dvtt_x"}};
  return w;
}

TEST(AgentEnvironment, CodexLikeSeesOnlyWhatItIsGiven) {
  const auto w = workspace();
  AgentEnvironmentInputs inputs;
  inputs.kind = ProviderKind::kCodex;
  // Search directory and trusted root are the same here, so PATH names /agents once. With two
  // different directories, as in the full access test, both appear in this order.
  inputs.search_directory = "/agents";
  inputs.trusted_root = "/agents";
  inputs.runner = kRunner;
  inputs.own_executable = "/usr/local/bin/dravon";
  inputs.workspace = &w;
  inputs.endpoint = "https://models.example/v1";
  inputs.endpoint_env = "OPENAI_BASE_URL";
  const auto environment = compose_agent_environment(inputs);
  ASSERT_TRUE(environment);
  // Order counts, because the lists are compared whole. DRAVON_PROVIDER_KIND stands second yet
  // carries the workspace's value, so a later pair replaces the value in place and adds no
  // duplicate. LOGNAME is missing because its bytes are not UTF-8, and OTHER is missing because
  // this kind does not inherit the runner's variables at large.
  const EnvironmentList expected = {
      {"PATH", "/agents:/usr/bin:/bin"},
      {"DRAVON_PROVIDER_KIND", "FromWorkspace"},
      {"TRACEPARENT", "00-trace-01"},
      {"DRAVON_CLI", "/usr/local/bin/dravon"},
      {"HOME", "/Users/dev"},
      {"USER", "dev"},
      {"DRAVON_TASK_ID", "t1"},
      {"DRAVON_TOKEN", "dvtt_x"},
      {"DRAVON_PROVIDER_ENDPOINT", "https://models.example/v1"},
      {"OPENAI_BASE_URL", "https://models.example/v1"},
  };
  EXPECT_EQ(*environment, expected);
}

TEST(AgentEnvironment, ClaudeLikeInheritsWithoutSessionVariablesAndRunnerCredentials) {
  const auto w = workspace();
  AgentEnvironmentInputs inputs;
  inputs.kind = ProviderKind::kClaudeCode;
  inputs.runner = kRunner;
  inputs.workspace = &w;
  const auto environment = compose_agent_environment(inputs);
  ASSERT_TRUE(environment);
  // No search directory was given, so the runner's PATH stays untouched.
  EXPECT_EQ(value_of(*environment, "PATH"), "/runner/bin");
  EXPECT_EQ(value_of(*environment, "OTHER"), "x");
  EXPECT_EQ(value_of(*environment, "claudecode_lower"), "kept");  // the prefix is case-sensitive
  // The bridge token is listed in two spellings because value_of is case-sensitive: the lowercase
  // one comes from the runner and the mixed-case one from the workspace, so both sources must be
  // filtered regardless of case.
  for (const char* gone :
       {"CLAUDECODE", "CLAUDECODE_SOMETHING", "CLAUDE_CODE_SSE_PORT",
        "DRAVON_RUNTIME_HANDOFF_NONCE", "dravon_desktop_bridge_token",
        "DRAVON_DESKTOP_ACCESS_TOKEN", "Dravon_Desktop_Bridge_Token",
        "DRAVON_EXECUTION_SIGNING_KEY_FILE", "DRAVON_RUNNER_DEVELOPMENT_DATABASE_CONFIG"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(value_of(*environment, gone), std::nullopt);
  }
  EXPECT_EQ(value_of(*environment, "DRAVON_TOKEN"), "dvtt_x");  // the task's, not the runner's
  // Inherited LOGNAME is not valid UTF-8: kept as inherited, not set again.
  EXPECT_EQ(value_of(*environment, "DRAVON_AGENTIC_NODE_PATH"), "/opt/node");
}

TEST(AgentEnvironment, DvRuntimePairs) {
  // The kind alone decides here: the paths and flags are ones the DV agent call below accepts, yet
  // Codex gets no pairs.
  EXPECT_TRUE(
      dv_agent_runtime_environment(ProviderKind::kCodex, "/a", "/b", "1", "desktop", "1").empty());
  const EnvironmentList all = {{"DRAVON_AGENTIC_CLI_PATH", "/a"},
                               {"DRAVON_AGENTIC_NODE_PATH", "/b"},
                               {"DRAVON_AGENTIC_NODE_VERSION", "22.1.0"},
                               {"DRAVON_LAUNCHED_BY", "desktop"},
                               {"ELECTRON_RUN_AS_NODE", "1"}};
  EXPECT_EQ(
      dv_agent_runtime_environment(ProviderKind::kDvAgent, "/a", "/b", "22.1.0", "desktop", "1"),
      all);
  // Each value breaks its own rule: the paths are relative, the version starts with a letter, the
  // launcher has a capital, and the flag is "true" instead of "1". An invalid value just drops its
  // pair; no error is reported.
  EXPECT_TRUE(
      dv_agent_runtime_environment(ProviderKind::kDvAgent, "a", "b", "v22", "Desktop", "true")
          .empty());
  // Absent values give no pairs, and a version of 65 characters is refused even though it holds
  // only digits.
  EXPECT_TRUE(dv_agent_runtime_environment(ProviderKind::kDvAgent, std::nullopt, std::nullopt,
                                           std::string(65, '1'), std::nullopt, std::nullopt)
                  .empty());
}

// Under full access the task's own credentials are held back, including the DRAVON_TOKEN that the
// earlier tests expect to arrive. The model is then reached through the broker's variables.
TEST(AgentEnvironment, FullAccessWithholdsCredentialsAndBrokerIsAnnounced) {
  auto w = workspace();
  w.environment.emplace_back("DRAVON_WORKSPACE_MODEL_API_KEY", "k");
  w.environment.emplace_back("dravon_managed_execution_proof", "p");
  w.environment.emplace_back("DRAVON_DEVELOPMENT_CONTEXT",
                             R"({"database":{"dsn":"postgres://u:pw@h/db"}})");
  w.managed_execution = *sandbox::ManagedExecutionContext::full_access(
      std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), 7, std::string(64, '4'));
  BrokerEnvironment broker{"http://127.0.0.1:9/", "dvbk_key",  "proof", "{}",
                           std::nullopt,          std::nullopt};
  AgentEnvironmentInputs inputs;
  inputs.kind = ProviderKind::kDvAgent;
  inputs.search_directory = "/a";
  inputs.trusted_root = "/b";
  inputs.workspace = &w;
  // Only the address is stored, so the later edits to broker take effect in the next compose call
  // without setting inputs again.
  inputs.broker = &broker;
  const auto environment = compose_agent_environment(inputs);
  ASSERT_TRUE(environment);
  for (const char* gone : {"DRAVON_TOKEN", "DRAVON_WORKSPACE_MODEL_API_KEY",
                           "dravon_managed_execution_proof", "DRAVON_DEVELOPMENT_CONTEXT"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(value_of(*environment, gone), std::nullopt);
  }
  const auto names = names_of(*environment);
  // The broker's variables close the list in a fixed order. Taking the last three relies on the
  // list having at least that many names.
  const std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"DRAVON_WORKSPACE_MODEL_BROKER_BASE_URL",
                                            "DRAVON_WORKSPACE_MODEL_BROKER_API_KEY",
                                            "DRAVON_WORKSPACE_MODEL_BROKER_PROOF"}));
  EXPECT_EQ(value_of(*environment, "PATH"), "/a:/b:/usr/bin:/bin");
  // Only the broker's own view of the development context reaches the agent.
  broker.development_context = R"({"database":{"host":"RUNNER_HOST_V1"}})";
  broker.development_context_proof = "context-proof";
  const auto with_context = compose_agent_environment(inputs);
  ASSERT_TRUE(with_context);
  EXPECT_EQ(value_of(*with_context, "DRAVON_DEVELOPMENT_CONTEXT"), *broker.development_context);
  EXPECT_EQ(value_of(*with_context, "DRAVON_DEVELOPMENT_CONTEXT_PROOF"), "context-proof");
  // Without its proof the context is not announced at all, but the composition still succeeds.
  broker.development_context_proof.reset();
  EXPECT_EQ(value_of(*compose_agent_environment(inputs), "DRAVON_DEVELOPMENT_CONTEXT"),
            std::nullopt);
  // A malformed grant is treated more strictly than a missing proof: the whole composition fails
  // instead of leaving one variable out.
  broker.auto_approval_grant = "not a grant";
  EXPECT_EQ(compose_agent_environment(inputs).error(),
            AdapterError::invalid_config("自动审批授权无效"));
}

// Limits are inclusive, so each is tried at its last accepted size and one step past it: pair
// count, name length, value length and total size.
TEST(AgentEnvironment, WorkspacePairLimits) {
  struct Case {
    const char* name;
    sandbox::Environment pairs;
    std::optional<std::string> error;
  };
  sandbox::Environment sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.emplace_back("N" + std::to_string(i), "v");
  sandbox::Environment sixty_five = sixty_four;
  sixty_five.emplace_back("N64", "v");
  // Exactly 65536 bytes of names and values: 8 pairs of a 1-byte name and a 8191-byte value.
  sandbox::Environment full;
  for (int i = 0; i < 8; ++i) full.emplace_back(std::string(1, 'A' + i), std::string(8191, 'v'));
  sandbox::Environment over = full;
  // Makes the total 65537 bytes. The changed value is now 8192 bytes, which is still allowed by
  // itself, so only the total can be the cause of the refusal.
  over.back().second += "v";
  // The NUL row passes an explicit length of 3, since building the string from the literal alone
  // would stop after "a" and the value would be valid.
  const Case cases[] = {
      {"64 pairs", sixty_four, std::nullopt},
      {"65 pairs", sixty_five, "批准环境变量项数超过限制"},
      {"128-byte name", {{std::string(128, 'N'), "v"}}, std::nullopt},
      {"129-byte name", {{std::string(129, 'N'), "v"}}, "批准环境变量名称无效或过长"},
      {"empty name", {{"", "v"}}, "批准环境变量名称无效或过长"},
      {"hyphen", {{"A-B", "v"}}, "批准环境变量名称无效或过长"},
      {"8192-byte value", {{"A", std::string(8192, 'v')}}, std::nullopt},
      {"8193-byte value", {{"A", std::string(8193, 'v')}}, "批准环境变量值无效或过长"},
      {"NUL in value", {{"A", std::string("a\0b", 3)}}, "批准环境变量值无效或过长"},
      {"65536 bytes", full, std::nullopt},
      {"65537 bytes", over, "批准环境变量总大小超过限制"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_workspace_environment(c.pairs);
    if (c.error) {
      EXPECT_EQ(checked.error(), AdapterError::invalid_request(*c.error));
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

TEST(AgentEnvironment, Placeholders) {
  EXPECT_EQ(substitute_mcp_servers("no placeholder", {}), "no placeholder");
  // The placeholder stands without quotes in the template, so an empty server list becomes an
  // empty JSON array and not a string.
  EXPECT_EQ(substitute_mcp_servers(R"({"mcpServers":__DRAVON_MCP_SERVERS__})", {}),
            R"({"mcpServers":[]})");
  // This placeholder sits inside a JSON string, so the path is escaped while it is inserted; a raw
  // quote in a directory name would end the string early.
  EXPECT_EQ(substitute_workspace(R"({"cwd":"__DRAVON_WORKSPACE__"})", "/tmp/a\"b\\c"),
            R"({"cwd":"/tmp/a\"b\\c"})");
  // Only an argument that equals the placeholder as a whole counts. The one at index 3 merely
  // contains it after "--cfg=" and is left out.
  EXPECT_EQ(permission_placeholder_positions({"-p", "__DRAVON_PERMISSION_MCP_CONFIG__", "x",
                                              "--cfg=__DRAVON_PERMISSION_MCP_CONFIG__",
                                              "__DRAVON_PERMISSION_MCP_CONFIG__"}),
            (std::vector<std::size_t>{1, 4}));
  // Keys come out in alphabetical order on a single line. The address travels as an argument,
  // whereas the token is passed through the server's environment and stays off its command line.
  EXPECT_EQ(permission_mcp_config("/usr/local/bin/dravon", "127.0.0.1:4242", "tok"),
            R"({"mcpServers":{"dravon_permission":{"args":["__dravon_permission_mcp",)"
            R"("127.0.0.1:4242"],"command":"/usr/local/bin/dravon",)"
            R"("env":{"DRAVON_PERMISSION_BRIDGE_TOKEN":"tok"},"type":"stdio"}}})");
}

}  // namespace
}  // namespace dravon::providers::adapter
