/*
 * Turns the control plane's answer to a claim request into a ClaimedLease, an empty result when
 * there is no work, or an error text. The body is parsed with a member whitelist, then read field
 * by field through small helpers that look up, unwrap and range-check values. Order matters: the
 * spec version is settled first, because it decides which schema versions fit and how empty
 * digests are read, and the schema 3 completeness check needs the digests and authorization
 * version already filled in. Some bad fields fail the whole claim while others fall back to a
 * default or stay unset, so check which kind a field is before changing it.
 */
#include "lease/claim.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace dravon::control_plane {

using json::Json;

namespace {

// Returns null both for a missing key and for a non-object, so lookups can be chained without type
// checks. A member holding JSON null still gives a non-null pointer. The pointer refers into the
// object and must not outlive it.
const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// A missing member and one of the wrong type both give an empty string, so callers that require
// the field test for emptiness.
std::string plain_text(const Json& object, const char* key) {
  const Json* value = find(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Members whose value is not a string are skipped without failing the rest.
std::map<std::string, std::string> string_members(const Json* value) {
  std::map<std::string, std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

// Absent gives an empty list; present it must be a valid tool-name list.
std::optional<std::vector<std::string>> tool_names_member(const Json& object, const char* key) {
  const Json* value = find(object, key);
  // Only a missing key counts as absent. An explicit null reaches the list parser, which refuses
  // it because it is not an array.
  if (value == nullptr) return std::vector<std::string>();
  return parse_mcp_tool_names(*value);
}

// Every member the claim reads. The answer comes from the network: anything else in it is
// dropped while reading, never built, so its size costs no memory.
constexpr std::string_view kClaimMembers[] = {"agentConfigurationVersion",
                                              "agentInstructions",
                                              "agentMaxSteps",
                                              "agentModel",
                                              "agentTestRun",
                                              "agentThinkingLevel",
                                              "attemptId",
                                              "development",
                                              "executionBackend",
                                              "fencingToken",
                                              "knowledge",
                                              "leasedSpecDigest",
                                              "localCapabilityAuthorizationDigest",
                                              "localCapabilityAuthorizationMode",
                                              "localCapabilityAuthorizationVersion",
                                              "mcpServers",
                                              "oneTimeSecretEnvelope",
                                              "provider",
                                              "queuedSpecDigest",
                                              "schemaVersion",
                                              "signedManifest",
                                              "specVersion",
                                              "taskBrief",
                                              "workItemId",
                                              "workerId",
                                              "workspaceId",
                                              "workspaceModel"};
// The known members of a real claim hold a few values per knowledge file and MCP server; this
// bounds what a hostile answer can make the reader build inside them (about 100 MB).
constexpr std::size_t kMaxClaimValues = 1000000;

// Both bounds are inclusive. Missing, non-integer and out-of-range values look the same to the
// caller, which picks either a default or an error.
std::optional<std::uint64_t> u64_in(const Json* value, std::uint64_t low, std::uint64_t high) {
  if (value == nullptr) return std::nullopt;
  auto number = json::as_u64(*value);
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

}  // namespace

// The parser puts unrecognized mode text, or "MISSING", in `other`, so this gives back what was
// stored for modes without a kind of their own.
std::string_view LocalCapabilityAuthorizationMode::text() const {
  switch (kind) {
    case Kind::kLegacy:
      return "LEGACY";
    case Kind::kFullAccess:
      return "FULL_ACCESS";
    case Kind::kOther:
      break;
  }
  return other;
}

// Accepts both the plain form "abc" and the wrapped form {"value":"abc"}. The text is not trimmed,
// and an empty string is returned as a present value.
std::optional<std::string> unwrap_text(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  const Json* inner = find(*value, "value");
  if (inner != nullptr && inner->is_string()) return inner->get<std::string>();
  return std::nullopt;
}

// The result is the trimmed text, so " V2 " comes back as "V2" and a blank string counts as
// absent.
std::optional<std::string> optional_non_empty_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = utf8::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Separates three outcomes: a digest, no digest, and an error naming the key. Anything present
// that is neither null nor a lower-case SHA-256 hex string is an error, apart from the empty
// string when the caller allows it.
std::expected<std::optional<std::string>, std::string> parse_optional_digest(
    const Json& object, const char* key, bool empty_means_absent) {
  const Json* value = find(object, key);
  if (absent_or_null(value)) return std::nullopt;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty() && empty_means_absent) return std::nullopt;
    if (hex::is_lower_sha256(text)) return text;
  }
  return std::unexpected("认领响应中的 " + std::string(key) + " 无效");
}

// CUSTOM picks from a fixed list of profiles; any other provider accepts only a profile equal to
// its own name. The comparison is case-sensitive.
bool valid_workspace_model_profile(std::string_view provider, std::string_view profile) {
  if (provider == "CUSTOM") {
    static constexpr std::array<std::string_view, 7> kCustomProfiles = {
        "GLM", "AUTO", "KIMI", "DEEPSEEK", "ANTHROPIC", "CONSERVATIVE", "OPENAI_COMPATIBLE"};
    return std::find(kCustomProfiles.begin(), kCustomProfiles.end(), profile) !=
           kCustomProfiles.end();
  }
  return profile == provider;
}

// Provider, model, profile and a textual effort must be valid or the whole selection is dropped,
// whereas the token, compaction and threshold settings fall back to defaults one by one.
std::optional<WorkspaceModelSelection> parse_workspace_model(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const Json* provider = find(*value, "provider");
  const Json* model = find(*value, "model");
  if (provider == nullptr || !provider->is_string() || model == nullptr || !model->is_string()) {
    return std::nullopt;
  }
  WorkspaceModelSelection selection;
  selection.provider = utf8::trim(provider->get_ref<const std::string&>());
  selection.model = utf8::trim(model->get_ref<const std::string&>());
  if (selection.model.empty() || selection.provider.empty()) return std::nullopt;

  const Json* profile = find(*value, "profile");
  // A profile that is only whitespace is not empty here, so it is trimmed to nothing and then
  // fails the validity check instead of getting the default.
  if (profile != nullptr && profile->is_string() &&
      !profile->get_ref<const std::string&>().empty()) {
    selection.profile = utf8::trim(profile->get_ref<const std::string&>());
  } else {
    selection.profile = selection.provider == "CUSTOM" ? "CONSERVATIVE" : selection.provider;
  }
  if (!valid_workspace_model_profile(selection.provider, selection.profile)) return std::nullopt;

  if (const Json* effort = find(*value, "reasoningEffort");
      effort != nullptr && effort->is_string()) {
    static constexpr std::array<std::string_view, 8> kEfforts = {
        "", "none", "minimal", "low", "medium", "high", "xhigh", "max"};
    const auto& text = effort->get_ref<const std::string&>();
    // Effort is matched without trimming, so " low" rejects the selection, while a non-string
    // effort is ignored.
    if (std::find(kEfforts.begin(), kEfforts.end(), text) == kEfforts.end()) return std::nullopt;
    selection.reasoning_effort = text;
  }
  // Out-of-range values are replaced, not clamped: 500 gives 128000, not 1000.
  selection.context_window_tokens =
      u64_in(find(*value, "contextWindowTokens"), 1000, 10000000).value_or(128000);
  const Json* auto_compact = find(*value, "autoCompact");
  selection.auto_compact =
      auto_compact != nullptr && auto_compact->is_boolean() ? auto_compact->get<bool>() : true;
  // The same replacement applies here, so 40 or 99 becomes 90.
  selection.auto_compact_threshold_percent =
      u64_in(find(*value, "autoCompactThresholdPercent"), 50, 95).value_or(90);
  return selection;
}

// Collecting in a set makes the result sorted and free of duplicates: ["b","a","b"] gives "a",
// "b". One bad element refuses the whole list, and an empty array is valid.
std::optional<std::vector<std::string>> parse_mcp_tool_names(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const Json& element : value) {
    if (!element.is_string()) return std::nullopt;
    const auto& name = element.get_ref<const std::string&>();
    // Only the exact name "*" is refused; a longer name containing an asterisk passes this test.
    if (utf8::trim(name).empty() || name == "*") return std::nullopt;
    std::size_t pos = 0;
    while (pos < name.size()) {
      // decode_at moves pos past each character. Text that does not decode, or that holds a
      // control character, refuses the list.
      auto c = utf8::decode_at(name, pos);
      if (!c || utf8::is_control(*c)) return std::nullopt;
    }
    names.insert(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::optional<LeaseMcpServer> parse_lease_mcp_server(const Json& value) {
  LeaseMcpServer server;
  auto id = unwrap_text(value, "id");
  const Json* name = find(value, "name");
  const Json* command = find(value, "command");
  // A value that is not an object also ends here, since every lookup on it finds nothing.
  if (!id || name == nullptr || !name->is_string() || command == nullptr || !command->is_string()) {
    return std::nullopt;
  }
  server.id = std::move(*id);
  server.name = name->get<std::string>();
  server.command = command->get<std::string>();
  if (const Json* arguments = find(value, "arguments");
      arguments != nullptr && arguments->is_array()) {
    for (const Json& argument : *arguments) {
      // Non-string arguments are dropped and later ones move up: ["-x", 1, "y"] becomes "-x", "y".
      if (argument.is_string()) server.arguments.push_back(argument.get<std::string>());
    }
  }
  server.environment_references = string_members(find(value, "environmentReferences"));
  if (const Json* timeout = find(value, "timeoutMs"); timeout != nullptr) {
    // A timeout that is present but unreadable becomes 30000; a missing one leaves the field's own
    // default.
    server.timeout_ms = json::as_u64(*timeout).value_or(30000);
  }
  if (const Json* literal = find(value, "literalHeaders"); literal != nullptr) {
    // Unlike the timeout, a present value of the wrong type, null included, refuses the server.
    if (!literal->is_boolean()) return std::nullopt;
    server.literal_headers = literal->get<bool>();
  }
  auto auto_approve = tool_names_member(value, "autoApprove");
  auto allowed_tools = tool_names_member(value, "allowedTools");
  if (!auto_approve || !allowed_tools) return std::nullopt;
  server.auto_approve = std::move(*auto_approve);
  server.allowed_tools = std::move(*allowed_tools);
  if (const Json* transport = find(value, "transport");
      transport != nullptr && transport->is_string()) {
    server.transport = transport->get<std::string>();
  }
  server.resolved_environment = string_members(find(value, "resolvedEnvironment"));
  return server;
}

// One bad entry fails the whole bundle, so a caller never gets a partial file list. Absent and
// null both mean no files, and the order of the array is kept.
std::expected<std::vector<knowledge::KnowledgeFile>, std::string> parse_knowledge_bundle(
    const Json* value) {
  std::vector<knowledge::KnowledgeFile> files;
  if (absent_or_null(value)) return files;
  if (!value->is_array()) return std::unexpected("认领响应中的 Skill 文件清单无效");
  files.reserve(value->size());
  for (const Json& element : *value) {
    const Json* path = find(element, "targetRelativePath");
    if (path == nullptr || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      return std::unexpected("认领响应中的 Skill 文件路径无效");
    }
    const Json* digest = find(element, "sha256");
    // The digest is checked for form and then carried along with the decoded bytes.
    if (digest == nullptr || !digest->is_string() ||
        !hex::is_lower_sha256(digest->get_ref<const std::string&>())) {
      return std::unexpected("认领响应中的 Skill 文件摘要无效");
    }
    const Json* content = find(element, "content");
    if (content == nullptr || !content->is_string()) {
      return std::unexpected("认领响应中的 Skill 文件内容无效");
    }
    auto bytes = base64::decode(content->get_ref<const std::string&>(), base64::Alphabet::kStandard,
                                base64::Padding::kRequired);
    if (!bytes) return std::unexpected("认领响应中的 Skill 文件内容不是有效 Base64");
    files.push_back(knowledge::KnowledgeFile{path->get<std::string>(), digest->get<std::string>(),
                                             std::move(*bytes)});
  }
  return files;
}

std::expected<std::optional<ClaimedLease>, std::string> parse_claim(std::string_view body) {
  const std::string_view trimmed = utf8::trim(body);
  // An empty body is a successful answer meaning no work, which callers must tell apart from an
  // error.
  if (trimmed.empty() || trimmed == "null") return std::nullopt;
  // Only whitelisted members are built. A new field read below must also be added to
  // kClaimMembers, or it will look absent even when the server sends it.
  auto parsed = json::parse_members(trimmed, json::MemberSelection{kClaimMembers, kMaxClaimValues});
  if (!parsed) return std::unexpected("认领响应不是有效 JSON");
  const Json& claim = *parsed;
  if (claim.is_null()) return std::nullopt;

  ClaimedLease lease;
  auto attempt_id = unwrap_text(claim, "attemptId");
  if (!attempt_id) return std::unexpected("认领响应缺少 attemptId");
  lease.attempt_id = std::move(*attempt_id);

  const Json* fencing = find(claim, "fencingToken");
  // The token may be a bare number or wrapped as {"value": 7}; unwrap_text handles only strings,
  // so the wrapper is opened here.
  if (fencing != nullptr && fencing->is_object()) fencing = find(*fencing, "value");
  auto fencing_token = fencing == nullptr ? std::nullopt : json::as_u64(*fencing);
  if (!fencing_token) return std::unexpected("认领响应缺少 fencingToken");
  lease.fencing_token = *fencing_token;

  lease.signed_manifest = plain_text(claim, "signedManifest");
  if (lease.signed_manifest.empty()) return std::unexpected("认领响应缺少签名清单");

  // A missing, blank or non-string version leaves spec_v2 at its default; other text must be
  // exactly V1 or V2 after trimming.
  if (auto version = optional_non_empty_text(find(claim, "specVersion"))) {
    if (*version != "V1" && *version != "V2") {
      return std::unexpected("认领响应包含不支持的执行规格版本");
    }
    lease.spec_v2 = *version == "V2";
  }

  const Json* backend = find(claim, "executionBackend");
  const bool local_runtime = backend != nullptr && *backend == "LOCAL_RUNTIME";
  // An absent or null backend is accepted at this point but does not count as local, which matters
  // for schema 3 below. A non-string value matches neither name and gets the unsupported error.
  if (!absent_or_null(backend) && !local_runtime) {
    if (*backend == "CLOUD_SANDBOX") return std::unexpected("本地 Runner 不能执行云端沙箱规格");
    return std::unexpected("认领响应包含不支持的执行后端");
  }

  const Json* schema = find(claim, "schemaVersion");
  std::optional<std::uint64_t> schema_version;
  if (!absent_or_null(schema)) {
    schema_version = json::as_u64(*schema);
    // V1 goes with schema 1, and V2 with schema 2 or, on the local backend only, 3. V2 with schema
    // 3 and no backend therefore fails. When the schema version is absent or null this check is
    // skipped.
    const bool fits = schema_version && ((!lease.spec_v2 && *schema_version == 1) ||
                                         (lease.spec_v2 && *schema_version == 2) ||
                                         (lease.spec_v2 && *schema_version == 3 && local_runtime));
    if (!fits) return std::unexpected("本地 Runner 不支持该执行规格 schemaVersion");
  }

  // Under V1 an empty digest string means not supplied; under V2 the same string is an error.
  const bool empty_means_absent = !lease.spec_v2;
  lease.queued_spec_digest =
      DRAVON_TRY(parse_optional_digest(claim, "queuedSpecDigest", empty_means_absent));
  lease.leased_spec_digest =
      DRAVON_TRY(parse_optional_digest(claim, "leasedSpecDigest", empty_means_absent));
  lease.local_capability_authorization_digest = DRAVON_TRY(
      parse_optional_digest(claim, "localCapabilityAuthorizationDigest", empty_means_absent));

  if (const Json* version = find(claim, "localCapabilityAuthorizationVersion");
      !absent_or_null(version)) {
    auto number = json::as_u64(*version);
    // Versions start at 1, so 0 is refused just like a non-number; null is treated as absent.
    if (!number || *number < 1) return std::unexpected("认领响应中的本地能力授权版本无效");
    lease.local_capability_authorization_version = number;
  }

  using Mode = LocalCapabilityAuthorizationMode;
  if (auto mode = optional_non_empty_text(find(claim, "localCapabilityAuthorizationMode"))) {
    if (*mode == "LEGACY") {
      lease.local_capability_authorization_mode = Mode{Mode::Kind::kLegacy, {}};
    } else if (*mode == "FULL_ACCESS") {
      lease.local_capability_authorization_mode = Mode{Mode::Kind::kFullAccess, {}};
    } else {
      // An unknown mode does not fail the claim: its trimmed text is kept, so later code can see
      // what was sent. Matching is case-sensitive, so "legacy" ends up here.
      lease.local_capability_authorization_mode = Mode{Mode::Kind::kOther, std::move(*mode)};
    }
  } else if (lease.spec_v2) {
    // A V2 claim without a mode gets an explicit marker; a V1 claim keeps the field's default.
    lease.local_capability_authorization_mode = Mode{Mode::Kind::kOther, "MISSING"};
  }

  // An empty schema_version never equals 3, so claims without one skip this check. It must stay
  // after the digest and version fields are read, or every schema 3 claim would be refused.
  if (schema_version == 3u && (!lease.local_capability_authorization_version ||
                               !lease.local_capability_authorization_digest ||
                               !lease.leased_spec_digest || !lease.queued_spec_digest)) {
    return std::unexpected("schema3 本地执行必须携带完整规格摘要及本机能力授权");
  }

  const Json* development = find(claim, "development");
  // An absent member is passed on as JSON null, leaving DevelopmentInput::parse to decide what
  // that means.
  lease.development =
      DRAVON_TRY(development_input::DevelopmentInput::parse(development ? *development : Json()));
  lease.task_brief = plain_text(claim, "taskBrief");
  lease.knowledge = DRAVON_TRY(parse_knowledge_bundle(find(claim, "knowledge")));
  lease.provider = plain_text(claim, "provider");
  lease.one_time_secret_envelope = plain_text(claim, "oneTimeSecretEnvelope");
  // A missing workspace id becomes an empty string, while the worker and work item ids below stay
  // unset.
  lease.workspace_id = unwrap_text(claim, "workspaceId").value_or("");
  lease.worker_id = unwrap_text(claim, "workerId");
  lease.work_item_id = unwrap_text(claim, "workItemId");
  // An invalid model selection leaves the field unset and does not fail the claim.
  lease.workspace_model = parse_workspace_model(find(claim, "workspaceModel"));

  // A value that is not an array is ignored, but inside an array one invalid server refuses the
  // whole claim.
  if (const Json* servers = find(claim, "mcpServers"); servers != nullptr && servers->is_array()) {
    for (const Json& element : *servers) {
      auto server = parse_lease_mcp_server(element);
      if (!server) return std::unexpected("MCP 配置或自动批准列表无效");
      lease.mcp_servers.push_back(std::move(*server));
    }
  }

  lease.agent_instructions = plain_text(claim, "agentInstructions");
  lease.agent_model = optional_non_empty_text(find(claim, "agentModel"));
  lease.agent_thinking_level = optional_non_empty_text(find(claim, "agentThinkingLevel"));
  if (const Json* version = find(claim, "agentConfigurationVersion"); version != nullptr) {
    // An unreadable version is stored as unset, not reported.
    lease.agent_configuration_version = json::as_u64(*version);
  }
  const Json* test_run = find(claim, "agentTestRun");
  // Only the JSON boolean true turns this on; the string "true" does not.
  lease.agent_test_run = test_run != nullptr && test_run->is_boolean() && test_run->get<bool>();
  if (const Json* steps = find(claim, "agentMaxSteps"); steps != nullptr) {
    // A present value must be an integer from 0 to 1000000, so an explicit null is an error here.
    // The upper bound also keeps the cast to 32 bits lossless.
    auto number = u64_in(steps, 0, 1000000);
    if (!number) return std::unexpected("认领响应中的智能体最大步数无效");
    lease.agent_max_steps = static_cast<std::uint32_t>(*number);
  }
  return lease;
}

}  // namespace dravon::control_plane
