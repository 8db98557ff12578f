#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "providers/adapter_error.hpp"

// The MCP servers a run hands its agent: their rules, their ACP entries and the digest that fixes
// a managed run's server set.
namespace dravon::providers::adapter {

struct McpServerConfig {
  std::string name;
  std::string transport;  // "STDIO", "SSE" or "STREAMABLE_HTTP"
  std::string command;    // executable path, URL, or "builtin-mcp://<name>"
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // environment (STDIO) or headers
  std::uint64_t timeout_ms = 0;
  bool literal_headers = false;  // env keys are header names as they are
  std::vector<std::string> allowed_tools;
  std::vector<std::string> auto_approve;

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

inline constexpr std::size_t kMaxMcpServers = 64;
inline constexpr std::size_t kMaxMcpNameBytes = 80;
inline constexpr std::size_t kMaxMcpArgs = 128;
inline constexpr std::uint64_t kMinMcpTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxMcpTimeoutMs = 120000;
inline constexpr std::size_t kMaxMcpEnvNameBytes = 128;

// Every rule on a server list; the first failure, InvalidConfig.
[[nodiscard]] std::expected<void, AdapterError> validate_mcp_servers(
    const std::vector<McpServerConfig>& servers);

// One server as an entry of the ACP `mcpServers` array.
[[nodiscard]] json::Json acp_mcp_server(const McpServerConfig& server);
// The entries of all servers, in list order.
[[nodiscard]] json::Json acp_mcp_servers(const std::vector<McpServerConfig>& servers);

// SHA-256 over the canonical text of the server set, sorted by name; the order of the list and a
// STDIO server's time limit do not change it.
[[nodiscard]] std::expected<std::string, AdapterError> mcp_snapshot_digest(
    const std::vector<McpServerConfig>& servers);

}  // namespace dravon::providers::adapter
