#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "lease/development_input.hpp"
#include "lease/knowledge.hpp"

// The claim answer of the runner control plane, read into a `ClaimedLease`.
namespace dravon::control_plane {

// A claim's local capability authorisation mode: LEGACY, FULL_ACCESS or any other text.
struct LocalCapabilityAuthorizationMode {
  enum class Kind { kLegacy, kFullAccess, kOther };
  Kind kind = Kind::kLegacy;
  std::string other;  // the trimmed text, for kOther only

  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const LocalCapabilityAuthorizationMode&,
                         const LocalCapabilityAuthorizationMode&) = default;
};

struct WorkspaceModelSelection {
  std::string provider;
  std::string model;
  std::string profile;
  std::string reasoning_effort;
  std::uint64_t context_window_tokens = 128000;
  bool auto_compact = true;
  std::uint64_t auto_compact_threshold_percent = 90;

  friend bool operator==(const WorkspaceModelSelection&, const WorkspaceModelSelection&) = default;
};

// One MCP server the agent may use.
struct LeaseMcpServer {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment_references;
  std::uint64_t timeout_ms = 30000;
  bool literal_headers = false;
  std::vector<std::string> auto_approve;   // sorted, distinct
  std::vector<std::string> allowed_tools;  // sorted, distinct
  std::string transport = "STDIO";
  std::map<std::string, std::string> resolved_environment;

  friend bool operator==(const LeaseMcpServer&, const LeaseMcpServer&) = default;
};

struct ClaimedLease {
  std::string attempt_id;
  std::uint64_t fencing_token = 0;
  std::string signed_manifest;
  bool spec_v2 = false;
  std::optional<std::string> queued_spec_digest;
  std::optional<std::string> leased_spec_digest;
  std::optional<std::string> local_capability_authorization_digest;
  std::optional<std::uint64_t> local_capability_authorization_version;
  LocalCapabilityAuthorizationMode local_capability_authorization_mode;
  std::optional<development_input::DevelopmentInput> development;
  std::string task_brief;
  std::vector<knowledge::KnowledgeFile> knowledge;
  std::string provider;
  std::string one_time_secret_envelope;  // the task token; never logged
  std::string workspace_id;
  std::optional<std::string> worker_id;
  std::optional<std::string> work_item_id;
  std::optional<WorkspaceModelSelection> workspace_model;
  std::vector<LeaseMcpServer> mcp_servers;
  std::string agent_instructions;
  std::optional<std::string> agent_model;
  std::optional<std::string> agent_thinking_level;
  std::optional<std::uint64_t> agent_configuration_version;
  bool agent_test_run = false;
  std::uint32_t agent_max_steps = 0;
};

// A claim answer body: the lease, nothing when there is no work, or a Chinese failure text.
[[nodiscard]] std::expected<std::optional<ClaimedLease>, std::string> parse_claim(
    std::string_view body);

// Readers of single members. A null pointer stands for an absent member.
[[nodiscard]] std::optional<WorkspaceModelSelection> parse_workspace_model(const json::Json* value);
[[nodiscard]] bool valid_workspace_model_profile(std::string_view provider,
                                                 std::string_view profile);
[[nodiscard]] std::optional<LeaseMcpServer> parse_lease_mcp_server(const json::Json& value);
[[nodiscard]] std::optional<std::vector<std::string>> parse_mcp_tool_names(const json::Json& value);
[[nodiscard]] std::expected<std::vector<knowledge::KnowledgeFile>, std::string>
parse_knowledge_bundle(const json::Json* value);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> parse_optional_digest(
    const json::Json& object, const char* key, bool empty_means_absent);
[[nodiscard]] std::optional<std::string> optional_non_empty_text(const json::Json* value);
// The member's string, or the string `value` of an object member.
[[nodiscard]] std::optional<std::string> unwrap_text(const json::Json& object, const char* key);

}  // namespace dravon::control_plane
