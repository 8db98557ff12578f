#include "execution/mcp_resolution.hpp"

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
      // A lease names the variable and the URL that receives it: the runner's own credentials
      // would leave for wherever the lease points.
      if (providers::adapter::is_runner_credential(variable)) {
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
