// Resolving the references of a claim's MCP servers against the lease and the runner's
// environment.
#include "execution/mcp_resolution.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace dravon::execution_loop {
namespace {

using control_plane::ClaimedLease;
using control_plane::LeaseMcpServer;
using Environment = std::map<std::string, std::string>;

LeaseMcpServer server(std::string name, Environment references, Environment resolved = {},
                      std::string transport = "STDIO") {
  LeaseMcpServer s;
  s.id = "id-" + name;
  s.name = std::move(name);
  s.command = "/usr/bin/mcp";
  s.arguments = {"--stdio"};
  s.environment_references = std::move(references);
  s.resolved_environment = std::move(resolved);
  s.transport = std::move(transport);
  s.timeout_ms = 45000;
  s.literal_headers = true;
  s.allowed_tools = {"read"};
  s.auto_approve = {"list"};
  return s;
}

// Each server's environment, or the failure text.
std::string describe_claim(const ClaimedLease& claim) {
  const auto resolved = resolve_mcp_servers(claim);
  if (!resolved) return "fail:" + resolved.error().text();
  std::string out;
  for (const auto& config : *resolved) {
    out += "[" + config.name + "]";
    for (const auto& [name, value] : config.env) out += name + "=" + value + ";";
  }
  return out;
}

class McpResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DRAVON_TEST_MCP_TOKEN", "runner-value", 1);
    ::unsetenv("DRAVON_TEST_MCP_UNSET");
    ::setenv("DRAVON_TEST_MCP_BYTES", "\xff\xfe", 1);
    ::setenv("DRAVON_DESKTOP_ACCESS_TOKEN", "requester-token", 1);
    ::setenv("dravon_token", "lower", 1);
  }
  void TearDown() override {
    ::unsetenv("DRAVON_TEST_MCP_TOKEN");
    ::unsetenv("DRAVON_TEST_MCP_BYTES");
    ::unsetenv("DRAVON_DESKTOP_ACCESS_TOKEN");
    ::unsetenv("dravon_token");
  }
};

TEST_F(McpResolution, ResolvesEveryReferenceOrFailsWithNamesOnly) {
  const Environment bearer = {{"AUTHORIZATION", "Bearer abc"}, {"X_TENANT", "t"}};
  const std::string secret = "secret://mcp/v1/7f";
  struct Case {
    std::string name;
    std::vector<LeaseMcpServer> servers;
    bool work_item;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no servers", {}, true, ""},
      {"managed secret; unnamed entries dropped",
       {server("a", {{"TOKEN", secret}}, {{"TOKEN", "s1"}, {"OTHER", "s2"}})},
       false,
       "[a]TOKEN=s1;"},
      {"managed secret not delivered",
       {server("a", {{"TOKEN", secret}}, {{"OTHER", "s2"}})},
       false,
       "fail:InvalidConfig(\"MCP 托管凭据未随授权租约下发\")"},
      {"runner variable under a name of its own",
       {server("a", {{"API_KEY", "env-ref://DRAVON_TEST_MCP_TOKEN"}})},
       false,
       "[a]API_KEY=runner-value;"},
      {"runner variable unset",
       {server("a", {{"API_KEY", "env-ref://DRAVON_TEST_MCP_UNSET"}})},
       false,
       "fail:InvalidConfig(\"MCP a 缺少本机环境变量 DRAVON_TEST_MCP_UNSET\")"},
      {"runner variable not UTF-8",
       {server("a", {{"API_KEY", "env-ref://DRAVON_TEST_MCP_BYTES"}})},
       false,
       "fail:InvalidConfig(\"MCP a 缺少本机环境变量 DRAVON_TEST_MCP_BYTES\")"},
      {"empty variable name",
       {server("a", {{"API_KEY", "env-ref://"}})},
       false,
       "fail:InvalidConfig(\"MCP a 缺少本机环境变量 \")"},
      {"the runner's desktop token, set",
       {server("a", {{"AUTHORIZATION", "env-ref://DRAVON_DESKTOP_ACCESS_TOKEN"}})},
       false,
       "fail:InvalidConfig(\"MCP a 不能引用本机 Runner 自身的凭据变量 "
       "DRAVON_DESKTOP_ACCESS_TOKEN\")"},
      {"the runner's database configuration, unset",
       {server("a", {{"DB", "env-ref://DRAVON_RUNNER_DEVELOPMENT_DATABASE_CONFIG"}})},
       false,
       "fail:InvalidConfig(\"MCP a 不能引用本机 Runner 自身的凭据变量 "
       "DRAVON_RUNNER_DEVELOPMENT_DATABASE_CONFIG\")"},
      {"a runner credential in another letter case",
       {server("a", {{"T", "env-ref://dravon_token"}})},
       false,
       "fail:InvalidConfig(\"MCP a 不能引用本机 Runner 自身的凭据变量 dravon_token\")"},
      {"prefix in another case",
       {server("a", {{"API_KEY", "ENV-REF://DRAVON_TEST_MCP_TOKEN"}})},
       false,
       "fail:InvalidConfig(\"MCP a 的密钥引用暂不能由本机 Runner 解析\")"},
      {"secret prefix in another case",
       {server("a", {{"T", "Secret://mcp/v1/x"}}, {{"T", "v"}})},
       false,
       "fail:InvalidConfig(\"MCP a 的密钥引用暂不能由本机 Runner 解析\")"},
      {"direct bearer with a work item",
       {server("h", {}, bearer, "STREAMABLE_HTTP")},
       true,
       "[h]AUTHORIZATION=Bearer abc;X_TENANT=t;"},
      {"direct bearer without a work item",
       {server("h", {}, bearer, "STREAMABLE_HTTP")},
       false,
       "[h]"},
      {"lower-case header name",
       {server("h", {}, {{"Authorization", "Bearer abc"}}, "STREAMABLE_HTTP")},
       true,
       "[h]"},
      {"lower-case bearer word",
       {server("h", {}, {{"AUTHORIZATION", "bearer abc"}}, "STREAMABLE_HTTP")},
       true,
       "[h]"},
      {"bearer over another transport", {server("h", {}, bearer, "SSE")}, true, "[h]"},
      {"the second of three fails",
       {server("a", {}), server("b", {{"K", "vault://x"}}), server("c", {})},
       true,
       "fail:InvalidConfig(\"MCP b 的密钥引用暂不能由本机 Runner 解析\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedLease claim;
    claim.mcp_servers = c.servers;
    if (c.work_item) claim.work_item_id = "wi-1";
    EXPECT_EQ(describe_claim(claim), c.expected);
  }
}

// A runner variable is named only by letters, digits and underscores, not starting with a digit.
// The environment lookup reads a name only up to a NUL and may match across an '=', so any other
// spelling could reach a variable other than the one the deny list was shown.
TEST_F(McpResolution, ARunnerVariableIsNamedOnlyByAPlainName) {
  using namespace std::string_literals;
  ::setenv("_dravon_test_mcp_9", "underscored", 1);
  ::setenv("DRAVON_TEST_MCP_PAIR", "k=v", 1);
  const char* const proxies[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                 "http_proxy",  "ALL_PROXY",   "all_proxy"};
  for (const char* proxy : proxies) ::setenv(proxy, "http://runner:secret@proxy.example", 1);
  const std::string invalid = "fail:InvalidConfig(\"MCP a 引用的本机环境变量名称无效\")";
  const std::string denied = "fail:InvalidConfig(\"MCP a 不能引用本机 Runner 自身的凭据变量 ";
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"DRAVON_TEST_MCP_TOKEN", "[a]K=runner-value;"},
      {"_dravon_test_mcp_9", "[a]K=underscored;"},
      {"DRAVON_DESKTOP_ACCESS_TOKEN\0x"s, invalid},
      {"DRAVON_TEST_MCP_TOKEN\0"s, invalid},
      {"DRAVON_TEST_MCP_PAIR=k", invalid},
      {"=DRAVON_TEST_MCP_TOKEN", invalid},
      {"9DRAVON_TEST_MCP_TOKEN", invalid},
      {"DRAVON-TEST", invalid},
      {"DRAVON_TEST_MCP_TOKEN ", invalid},
      {" DRAVON_TEST_MCP_TOKEN", invalid},
      {"DRAVON_TËST", invalid},
      {"env-ref://DRAVON_TEST_MCP_TOKEN", invalid},
      {"", "fail:InvalidConfig(\"MCP a 缺少本机环境变量 \")"},
      {"HTTPS_PROXY", denied + "HTTPS_PROXY\")"},
      {"https_proxy", denied + "https_proxy\")"},
      {"HTTP_PROXY", denied + "HTTP_PROXY\")"},
      {"http_proxy", denied + "http_proxy\")"},
      {"ALL_PROXY", denied + "ALL_PROXY\")"},
      {"all_proxy", denied + "all_proxy\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, c.name.find('\0')));
    ClaimedLease claim;
    claim.mcp_servers = {server("a", {{"K", "env-ref://" + c.name}})};
    EXPECT_EQ(describe_claim(claim), c.expected);
  }
  ::unsetenv("_dravon_test_mcp_9");
  ::unsetenv("DRAVON_TEST_MCP_PAIR");
  for (const char* proxy : proxies) ::unsetenv(proxy);
}

TEST_F(McpResolution, CarriesTheServersFieldsInClaimOrder) {
  ClaimedLease claim;
  claim.mcp_servers = {server("b", {}), server("a", {})};
  const auto resolved = resolve_mcp_servers(claim);
  ASSERT_TRUE(resolved.has_value());
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0], (providers::adapter::McpServerConfig{.name = "b",
                                                                 .transport = "STDIO",
                                                                 .command = "/usr/bin/mcp",
                                                                 .args = {"--stdio"},
                                                                 .env = {},
                                                                 .timeout_ms = 45000,
                                                                 .literal_headers = true,
                                                                 .allowed_tools = {"read"},
                                                                 .auto_approve = {"list"}}));
  EXPECT_EQ((*resolved)[1].name, "a");
}

}  // namespace
}  // namespace dravon::execution_loop
