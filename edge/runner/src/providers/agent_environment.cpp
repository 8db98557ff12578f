/*
 * Builds the environment and the argument texts with which a provider's agent is started. The
 * environment grows in layers: a base chosen by provider kind, values picked from the runner, the
 * workspace's variables, the endpoint and finally the broker's values. Each layer goes through
 * `set_variable`, so a later one replaces an earlier one and the order of the steps decides which
 * value wins. Separate helpers check the limits on workspace variables, fill placeholders in texts
 * and produce the configuration of the permission server.
 */
#include "providers/agent_environment.hpp"

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "lease/auto_approval.hpp"
#include "providers/events.hpp"
#include "providers/text_rules.hpp"
#include "providers/version_probe.hpp"
#include "sandbox/environment.hpp"

// POSIX leaves the declaration of this array to the program that uses it.
extern char** environ;

namespace dravon::providers::adapter {

namespace {

namespace fs = std::filesystem;

// Claude Code's own session variables: never passed on.
constexpr std::array<std::string_view, 5> kClaudeRemoved = {
    "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SSE_PORT"};

// What the runner holds for itself: the requester's desktop credentials and hand-off, the
// platform token, the signing key file, the development database, and what a run's broker and
// proofs carry. Whatever their letter case, no agent inherits them and no claim reads them.
constexpr std::array<std::string_view, 15> kRunnerCredentials = {
    "DRAVON_DESKTOP_BRIDGE_TOKEN",
    "DRAVON_DESKTOP_ACCESS_TOKEN",
    "DRAVON_RUNTIME_HANDOFF_ENDPOINT",
    "DRAVON_RUNTIME_HANDOFF_NONCE",
    "DRAVON_RUNTIME_HANDOFF_BINDING",
    sandbox::env::kToken,
    "DRAVON_EXECUTION_SIGNING_KEY_FILE",
    "DRAVON_RUNNER_DEVELOPMENT_DATABASE_CONFIG",
    sandbox::env::kModelApiKey,
    sandbox::env::kManagedExecutionProof,
    sandbox::env::kDevelopmentContext,
    "DRAVON_DEVELOPMENT_CONTEXT_PROOF",
    "DRAVON_WORKSPACE_MODEL_BROKER_API_KEY",
    "DRAVON_WORKSPACE_MODEL_BROKER_PROOF",
    "DRAVON_AUTO_APPROVAL_GRANT"};

// A full-access agent reaches the platform only through its broker. Its development context comes
// from the broker too: the raw one may carry the database configuration.
constexpr std::array<std::string_view, 4> kFullAccessWithheld = {
    sandbox::env::kToken, sandbox::env::kModelApiKey, sandbox::env::kManagedExecutionProof,
    sandbox::env::kDevelopmentContext};

// Letter case is ignored, so "dravon_desktop_bridge_token" matches its upper-case entry too.
template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return utf8::ascii_iequals(name, n); });
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_runner_credential(std::string_view name) { return is_one_of(name, kRunnerCredentials); }

// The name must match exactly here, unlike in `set_variable`. The result is a view into the list
// and must not be used after the list changes or is destroyed.
std::optional<std::string_view> variable_value(const EnvironmentList& environment,
                                               std::string_view name) {
  for (const auto& [n, value] : environment) {
    if (n == name) return value;
  }
  return std::nullopt;
}

// Ignoring case on the lookup avoids two entries that differ only in case. The existing spelling
// and position stay: setting "PATH" where "Path" exists changes the value under "Path".
void set_variable(EnvironmentList& environment, std::string_view name, std::string value) {
  for (auto& [n, v] : environment) {
    if (utf8::ascii_iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  environment.emplace_back(std::string(name), std::move(value));
}

EnvironmentList runner_environment() {
  EnvironmentList list;
  // The array ends with a null pointer, and `environ` itself may be null after the environment was
  // cleared.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c". Entries
    // without '=' or with an empty name are skipped.
    if (equals == std::string_view::npos || equals == 0) continue;
    list.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return list;
}

// Claude Code starts from the runner's variables minus its session variables and the runner's
// credentials. The other kinds inherit nothing and begin with a minimal PATH, so whatever else
// they need must be added by a later layer.
EnvironmentList configure_provider_environment(ProviderKind kind, const fs::path& search_directory,
                                               const fs::path& trusted_root,
                                               const EnvironmentList& runner) {
  EnvironmentList environment;
  if (kind != ProviderKind::kClaudeCode) {
    environment.emplace_back("PATH", minimal_path(search_directory, trusted_root));
    return environment;
  }
  for (const auto& [name, value] : runner) {
    const bool removed =
        std::find(kClaudeRemoved.begin(), kClaudeRemoved.end(), name) != kClaudeRemoved.end() ||
        (utf8::is_valid(name) && name.starts_with("CLAUDECODE_")) || is_runner_credential(name);
    if (!removed) environment.emplace_back(name, value);
  }
  return environment;
}

// Each value is checked on its own, and one that does not fit is left out without an error.
// Relative paths are dropped, since the value has to start with '/'.
EnvironmentList dv_agent_runtime_environment(ProviderKind kind,
                                             std::optional<std::string_view> cli_path,
                                             std::optional<std::string_view> node_path,
                                             std::optional<std::string_view> node_version,
                                             std::optional<std::string_view> launched_by,
                                             std::optional<std::string_view> run_as_node) {
  EnvironmentList pairs;
  if (kind != ProviderKind::kDvAgent) return pairs;
  if (cli_path && cli_path->starts_with('/')) {
    pairs.emplace_back("DRAVON_AGENTIC_CLI_PATH", std::string(*cli_path));
  }
  if (node_path && node_path->starts_with('/')) {
    pairs.emplace_back("DRAVON_AGENTIC_NODE_PATH", std::string(*node_path));
  }
  if (node_version) {
    const std::string text = lossy_utf8(*node_version);
    const std::size_t chars = utf8::count_chars(text);
    const bool digits_and_dots = std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    // The lower bound is needed because `all_of` is true for empty text. "20.11.1" passes and
    // "v20.11.1" does not. Since only ASCII digits and dots get through, the original bytes can be
    // passed on unchanged.
    if (chars >= 1 && chars <= 64 && digits_and_dots) {
      pairs.emplace_back("DRAVON_AGENTIC_NODE_VERSION", std::string(*node_version));
    }
  }
  // An absent optional compares unequal to the literal, so one comparison covers both a missing
  // and a different value.
  if (launched_by == "desktop") pairs.emplace_back("DRAVON_LAUNCHED_BY", "desktop");
  if (run_as_node == "1") pairs.emplace_back("ELECTRON_RUN_AS_NODE", "1");
  return pairs;
}

// `inputs.workspace` must not be null, as it is dereferenced at once. The one failure that arises
// here is an auto-approval grant whose digest cannot be computed; then no environment is returned
// at all.
std::expected<EnvironmentList, AdapterError> compose_agent_environment(
    const AgentEnvironmentInputs& inputs) {
  const sandbox::PreparedWorkspace& workspace = *inputs.workspace;
  EnvironmentList environment = configure_provider_environment(inputs.kind, inputs.search_directory,
                                                               inputs.trusted_root, inputs.runner);
  set_variable(environment, "DRAVON_PROVIDER_KIND",
               std::string(provider_kind_names(inputs.kind).text));
  set_variable(environment, "TRACEPARENT", workspace.traceparent);
  if (inputs.own_executable) set_variable(environment, "DRAVON_CLI", *inputs.own_executable);
  // Kinds that start with just PATH get the user's identity and home directory from here. Values
  // that are not valid UTF-8 are left out.
  for (const char* name : {"HOME", "USERPROFILE", "USER", "LOGNAME"}) {
    const auto value = variable_value(inputs.runner, name);
    if (value && utf8::is_valid(*value)) set_variable(environment, name, std::string(*value));
  }
  for (auto& [name, value] : dv_agent_runtime_environment(
           inputs.kind, variable_value(inputs.runner, "DRAVON_AGENTIC_CLI_PATH"),
           variable_value(inputs.runner, "DRAVON_AGENTIC_NODE_PATH"),
           variable_value(inputs.runner, "DRAVON_AGENTIC_NODE_VERSION"),
           variable_value(inputs.runner, "DRAVON_LAUNCHED_BY"),
           variable_value(inputs.runner, "ELECTRON_RUN_AS_NODE"))) {
    set_variable(environment, name, std::move(value));
  }
  if (workspace.tracestate) set_variable(environment, "TRACESTATE", *workspace.tracestate);
  // Full access needs both a managed execution and a full-access profile within it.
  const bool full_access =
      workspace.managed_execution && workspace.managed_execution->full_access_profile() != nullptr;
  // These follow the runner's values and therefore replace them under the same name. The desktop
  // bridge token is skipped for all runs, the withheld names just for full access.
  for (const auto& [name, value] : workspace.environment) {
    if (utf8::ascii_iequals(name, "DRAVON_DESKTOP_BRIDGE_TOKEN")) continue;
    if (full_access && is_one_of(name, kFullAccessWithheld)) continue;
    set_variable(environment, name, value);
  }
  // The endpoint is written under a common name and under the one given in the inputs, after the
  // workspace so that it takes precedence.
  if (inputs.endpoint) {
    set_variable(environment, "DRAVON_PROVIDER_ENDPOINT", *inputs.endpoint);
    set_variable(environment, inputs.endpoint_env, *inputs.endpoint);
  }
  if (inputs.broker != nullptr) {
    const BrokerEnvironment& broker = *inputs.broker;
    if (broker.auto_approval_grant) {
      // The digest is computed before either variable is written, so the grant and its digest go
      // in together.
      const auto digest = auto_approval::digest(*broker.auto_approval_grant);
      if (!digest) return std::unexpected(AdapterError::invalid_config("自动审批授权无效"));
      set_variable(environment, "DRAVON_AUTO_APPROVAL_GRANT", *broker.auto_approval_grant);
      set_variable(environment, "DRAVON_AUTO_APPROVAL_GRANT_DIGEST", *digest);
    }
    // The context and its proof are a pair: if one is absent, neither is written by this step.
    if (broker.development_context && broker.development_context_proof) {
      set_variable(environment, "DRAVON_DEVELOPMENT_CONTEXT", *broker.development_context);
      set_variable(environment, "DRAVON_DEVELOPMENT_CONTEXT_PROOF",
                   *broker.development_context_proof);
    }
    // The broker's values come last, so no earlier layer can replace the address, key or proof
    // that the agent uses.
    set_variable(environment, "DRAVON_WORKSPACE_MODEL_BROKER_BASE_URL", broker.base_url);
    set_variable(environment, "DRAVON_WORKSPACE_MODEL_BROKER_API_KEY", broker.api_key);
    set_variable(environment, "DRAVON_WORKSPACE_MODEL_BROKER_PROOF", broker.proof);
  }
  return environment;
}

// Checks stop at the first violation. Sizes are in bytes, and the total counts names and values
// without separators, so A with the value "xyz" adds 4.
std::expected<void, AdapterError> validate_workspace_environment(
    const sandbox::Environment& environment) {
  if (environment.size() > kMaxWorkspacePairs) {
    return std::unexpected(AdapterError::invalid_request("批准环境变量项数超过限制"));
  }
  std::size_t total = 0;
  for (const auto& [name, value] : environment) {
    // The allowed characters exclude '=', which would move the split between name and value in an
    // environment entry.
    if (name.empty() || name.size() > kMaxWorkspaceNameBytes ||
        !std::all_of(name.begin(), name.end(), is_name_character)) {
      return std::unexpected(AdapterError::invalid_request("批准环境变量名称无效或过长"));
    }
    // A NUL would end the entry early once it is handed over as a C string.
    if (value.size() > kMaxWorkspaceValueBytes || value.find('\0') != std::string::npos) {
      return std::unexpected(AdapterError::invalid_request("批准环境变量值无效或过长"));
    }
    total += name.size() + value.size();
    if (total > kMaxWorkspaceEnvironmentBytes) {
      return std::unexpected(AdapterError::invalid_request("批准环境变量总大小超过限制"));
    }
  }
  return {};
}

// The early return avoids serialising the servers for a text that has no placeholder.
std::string substitute_mcp_servers(std::string text, const std::vector<McpServerConfig>& servers) {
  if (text.find(kMcpServersPlaceholder) == std::string::npos) return text;
  replace_all(text, kMcpServersPlaceholder, json::dump_compact(acp_mcp_servers(servers)));
  return text;
}

// The path is escaped for JSON, so a quote or backslash in a directory name does not break the
// JSON around the placeholder. Bytes that are not UTF-8 go through a lossy conversion first.
std::string substitute_workspace(std::string text, const fs::path& workspace) {
  if (text.find(kWorkspacePlaceholder) == std::string::npos) return text;
  replace_all(text, kWorkspacePlaceholder, json_escape(lossy_utf8(workspace.native())));
  return text;
}

// An argument counts only when it equals the placeholder as a whole. The positions are in
// ascending order, and repeated placeholders each give one.
std::vector<std::size_t> permission_placeholder_positions(
    const std::vector<std::string>& arguments) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == kPermissionConfigPlaceholder) positions.push_back(i);
  }
  return positions;
}

// The server is this executable itself, started over stdio with a marker and the bridge's address
// as arguments. The token goes into its environment, not its arguments, which keeps it off that
// server's command line.
std::string permission_mcp_config(std::string_view own_executable, std::string_view bridge_address,
                                  std::string_view token) {
  const json::Json server = {
      {"args", json::Json::array({std::string(kPermissionMcpMarker), std::string(bridge_address)})},
      {"command", std::string(own_executable)},
      {"env", {{std::string(kPermissionTokenVariable), std::string(token)}}},
      {"type", "stdio"}};
  // The double braces matter: a list holding one key-value pair becomes an object, while a single
  // pair of braces would make an array of two elements.
  return json::dump_compact(json::Json{{"mcpServers", {{"dravon_permission", server}}}});
}

}  // namespace dravon::providers::adapter
