#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/adapter_error.hpp"
#include "providers/mcp_servers.hpp"
#include "providers/provider_kind.hpp"
#include "sandbox/workspace.hpp"

// What an agent process sees: its environment, in composition order, and the placeholders of its
// standard-input text and arguments.
namespace dravon::providers::adapter {

// Name and value pairs in the order they were set; a name occurs once (ASCII case-insensitively).
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kMcpServersPlaceholder = "__DRAVON_MCP_SERVERS__";
inline constexpr std::string_view kWorkspacePlaceholder = "__DRAVON_WORKSPACE__";
inline constexpr std::string_view kPermissionConfigPlaceholder = "__DRAVON_PERMISSION_MCP_CONFIG__";
inline constexpr std::string_view kPermissionConfigHidden = "[Dravon 本机审批桥配置已隐藏]";
inline constexpr std::string_view kPermissionMcpMarker = "__dravon_permission_mcp";
// The permission MCP server finds the bridge token here: its environment is readable only by its
// own account, its command line by every account.
inline constexpr std::string_view kPermissionTokenVariable = "DRAVON_PERMISSION_BRIDGE_TOKEN";

inline constexpr std::size_t kMaxWorkspacePairs = 64;
inline constexpr std::size_t kMaxWorkspaceNameBytes = 128;
inline constexpr std::size_t kMaxWorkspaceValueBytes = 8192;
inline constexpr std::size_t kMaxWorkspaceEnvironmentBytes = 65536;

// Sets a variable: a pair of the same name (ASCII case-insensitively) is replaced in place,
// otherwise the pair is appended.
void set_variable(EnvironmentList& environment, std::string_view name, std::string value);

// The value of the first pair named exactly `name`.
[[nodiscard]] std::optional<std::string_view> variable_value(const EnvironmentList& environment,
                                                             std::string_view name);

// Whether a variable is one of the runner's own credentials (ASCII case-insensitively): an agent
// never inherits it and a claim's references never name it.
[[nodiscard]] bool is_runner_credential(std::string_view name);

// The runner's own environment ("NAME=value" entries of the process).
[[nodiscard]] EnvironmentList runner_environment();

// The inherited part: Claude Code keeps the runner's environment without its own session
// variables and the runner's credentials; every other agent starts empty
// with only PATH, `minimal_path` of its two directories.
[[nodiscard]] EnvironmentList configure_provider_environment(
    ProviderKind kind, const std::filesystem::path& search_directory,
    const std::filesystem::path& trusted_root, const EnvironmentList& runner);

// The DV agent's runtime variables taken over from the runner; empty for other kinds.
[[nodiscard]] EnvironmentList dv_agent_runtime_environment(
    ProviderKind kind, std::optional<std::string_view> cli_path,
    std::optional<std::string_view> node_path, std::optional<std::string_view> node_version,
    std::optional<std::string_view> launched_by, std::optional<std::string_view> run_as_node);

// What a running model egress broker tells the agent.
struct BrokerEnvironment {
  std::string base_url;
  std::string api_key;
  std::string proof;
  std::optional<std::string> development_context;
  std::optional<std::string> development_context_proof;
  std::optional<std::string> auto_approval_grant;
};

struct AgentEnvironmentInputs {
  ProviderKind kind = ProviderKind::kDvAgent;
  std::filesystem::path search_directory;
  std::filesystem::path trusted_root;
  EnvironmentList runner;                     // the runner's own environment
  std::optional<std::string> own_executable;  // the runner's executable, when trusted
  const sandbox::PreparedWorkspace* workspace = nullptr;
  std::optional<std::string> endpoint;  // the configured provider endpoint
  std::string_view endpoint_env;        // the record's base-URL variable
  const BrokerEnvironment* broker = nullptr;
};

// The whole environment, in composition order.
[[nodiscard]] std::expected<EnvironmentList, AdapterError> compose_agent_environment(
    const AgentEnvironmentInputs& inputs);

// The workspace pairs' limits: count, names, values and total size.
[[nodiscard]] std::expected<void, AdapterError> validate_workspace_environment(
    const sandbox::Environment& environment);

// Every "__DRAVON_MCP_SERVERS__" replaced by the servers' ACP array ("[]" for none).
[[nodiscard]] std::string substitute_mcp_servers(std::string text,
                                                 const std::vector<McpServerConfig>& servers);
// Every "__DRAVON_WORKSPACE__" replaced by the JSON-escaped workspace path.
[[nodiscard]] std::string substitute_workspace(std::string text,
                                               const std::filesystem::path& workspace);

// Indices of the arguments that are exactly the permission placeholder, in order.
[[nodiscard]] std::vector<std::size_t> permission_placeholder_positions(
    const std::vector<std::string>& arguments);

// The MCP configuration that points Claude Code at the runner's permission bridge; the token
// travels in the server's environment entry, never in its arguments.
[[nodiscard]] std::string permission_mcp_config(std::string_view own_executable,
                                                std::string_view bridge_address,
                                                std::string_view token);

}  // namespace dravon::providers::adapter
