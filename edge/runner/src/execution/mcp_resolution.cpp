#include "execution/mcp_resolution.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "providers/agent_environment.hpp"

namespace dravon::execution_loop {

namespace {

using providers::adapter::AdapterError;
using providers::adapter::McpServerConfig;
using Environment = std::map<std::string, std::string>;

constexpr std::string_view kManagedSecret = "secret://mcp/v1/";
constexpr std::string_view kRunnerVariable = "env-ref://";

// The proxies the runner's own HTTP client reads (in either letter case): their URLs may carry a
// user and password. Agents inherit them; a lease, which names both the variable and the URL that
// receives its value, may not read them.
constexpr std::array<std::string_view, 3> kRunnerProxies = {"http_proxy", "https_proxy",
                                                            "all_proxy"};

bool withheld_from_claims(std::string_view variable) {
  return providers::adapter::is_runner_credential(variable) ||
         std::any_of(kRunnerProxies.begin(), kRunnerProxies.end(),
                     [&](std::string_view proxy) { return utf8::ascii_iequals(variable, proxy); });
}

// A name as the environment holds one: ASCII letters, digits and '_', not starting with a digit.
// The lookup reads a name only up to a NUL and matches across an '=', so any other spelling could
// reach a variable other than the one the deny list was shown.
bool is_variable_name(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// A server reached over HTTP with a bearer token the platform minted for this work item.
bool direct_bearer(const control_plane::ClaimedLease& claim,
                   const control_plane::LeaseMcpServer& server) {
  if (!claim.work_item_id || server.transport != "STREAMABLE_HTTP" ||
      !server.environment_references.empty()) {
    return false;
  }
  const auto it = server.resolved_environment.find("AUTHORIZATION");
  return it != server.resolved_environment.end() && it->second.starts_with("Bearer ");
}

std::expected<Environment, AdapterError> resolved_references(
    const control_plane::LeaseMcpServer& server) {
  Environment environment;
  for (const auto& [name, reference] : server.environment_references) {
    if (reference.starts_with(kManagedSecret)) {
      const auto it = server.resolved_environment.find(name);
      if (it == server.resolved_environment.end()) {
        return std::unexpected(AdapterError::invalid_config("MCP 托管凭据未随授权租约下发"));
      }
      environment.emplace(name, it->second);
    } else if (reference.starts_with(kRunnerVariable)) {
      const std::string variable = reference.substr(kRunnerVariable.size());
      if (!variable.empty() && !is_variable_name(variable)) {
        return std::unexpected(
            AdapterError::invalid_config("MCP " + server.name + " 引用的本机环境变量名称无效"));
      }
      // A lease names the variable and the URL that receives it: the runner's own credentials
      // would leave for wherever the lease points.
      if (withheld_from_claims(variable)) {
        return std::unexpected(AdapterError::invalid_config(
            "MCP " + server.name + " 不能引用本机 Runner 自身的凭据变量 " + variable));
      }
      const char* value = variable.empty() ? nullptr : std::getenv(variable.c_str());
      if (value == nullptr || !utf8::is_valid(value)) {
        return std::unexpected(
            AdapterError::invalid_config("MCP " + server.name + " 缺少本机环境变量 " + variable));
      }
      environment.emplace(name, value);
    } else {
      return std::unexpected(AdapterError::invalid_config("MCP " + server.name +
                                                          " 的密钥引用暂不能由本机 Runner 解析"));
    }
  }
  return environment;
}

}  // namespace

std::expected<std::vector<McpServerConfig>, AdapterError> resolve_mcp_servers(
    const control_plane::ClaimedLease& claim) {
  std::vector<McpServerConfig> servers;
  servers.reserve(claim.mcp_servers.size());
  for (const auto& server : claim.mcp_servers) {
    Environment environment;
    if (direct_bearer(claim, server)) {
      environment = server.resolved_environment;
    } else {
      auto resolved = resolved_references(server);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      environment = std::move(*resolved);
    }
    servers.push_back(McpServerConfig{.name = server.name,
                                      .transport = server.transport,
                                      .command = server.command,
                                      .args = server.arguments,
                                      .env = std::move(environment),
                                      .timeout_ms = server.timeout_ms,
                                      .literal_headers = server.literal_headers,
                                      .allowed_tools = server.allowed_tools,
                                      .auto_approve = server.auto_approve});
  }
  return servers;
}

}  // namespace dravon::execution_loop
