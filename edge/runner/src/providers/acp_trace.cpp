#include "providers/acp_trace.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::acp_trace {

namespace {

using json::Json;

constexpr std::string_view kDvAgentCode = "dv_agent_error";
constexpr std::string_view kOpenClawCode = "openclaw_error";

std::unexpected<AdapterError> invalid(std::string message) {
  return std::unexpected(AdapterError::invalid_output(std::move(message)));
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  return found == value.end() ? nullptr : &*found;
}

// The first of `keys` that is present, whatever its type.
const Json* first_present(const Json& value, Keys keys) {
  for (const std::string_view key : keys) {
    if (const Json* hit = member(value, key)) return hit;
  }
  return nullptr;
}

const Json* dravon_meta(const Json& value) {
  const Json* meta = member(value, "_meta");
  return meta == nullptr ? nullptr : member(*meta, "dravon");
}

bool meta_flag(const Json& params, std::string_view key) {
  const Json* dravon = dravon_meta(params);
  const Json* flag = dravon == nullptr ? nullptr : member(*dravon, key);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

const Json* meta_value(const Json& params, std::string_view key) {
  const Json* dravon = dravon_meta(params);
  return dravon == nullptr ? nullptr : member(*dravon, key);
}

std::optional<std::uint64_t> non_negative(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return json::as_u64(*value);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string reduced_key(std::string_view key) {
  std::string out;
  for (const char c : utf8::ascii_lower(key)) {
    if (c != '-' && c != '_') out += c;
  }
  return out;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::vector<ProviderEvent> one(ProviderEvent event) {
  std::vector<ProviderEvent> events;
  events.push_back(std::move(event));
  return events;
}

std::expected<std::vector<ProviderEvent>, AdapterError> one(
    std::expected<ProviderEvent, AdapterError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  return one(std::move(*event));
}

std::vector<ProviderEvent> ignored() { return one(ProviderEvent(adapter::Ignored{})); }

std::expected<std::vector<ProviderEvent>, AdapterError> tool_call_events(const Json& body) {
  auto name = tool_name(body);
  if (!name) return std::unexpected(std::move(name.error()));
  std::vector<std::string> paths = acp_structured_file_paths(body);
  if (is_acp_file_write_tool(*name) && paths.empty()) {
    return invalid("ACP 文件写入缺少结构化路径字段");
  }
  const std::optional<std::string> detail = tool_call_detail(*name, body);
  const std::optional<std::string> title = text_at(body, {"title"});
  std::string input;
  if (title && detail) {
    input = *title + "\n" + *detail;
  } else if (title) {
    input = *title;
  } else if (detail) {
    input = *detail;
  } else {
    input = "已调用工具";
  }
  return one(adapter::tool_call_with_structured_file_paths(std::move(*name), bounded_payload(input),
                                                           std::move(paths)));
}

bool is_whole_structured_output(std::string_view name, const std::string& output) {
  if (!name.starts_with("mcp__")) return false;
  auto parsed = json::parse(output, json::Duplicates::kKeepLast);
  if (!parsed) return false;
  const Json* schema = member(*parsed, "schema");
  if (schema == nullptr || !schema->is_string()) return false;
  const auto& text = schema->get_ref<const std::string&>();
  return text == "dravon.workflow-receipt.v1" || text == "dravon.system-data.v1";
}

std::expected<std::vector<ProviderEvent>, AdapterError> tool_result_events(const Json& body) {
  const std::optional<std::string> status = text_at(body, {"status"});
  if (!status) return ignored();
  const std::string normalized = normalize_tag(*status);
  if (normalized != "completed" && normalized != "failed" && normalized != "error") {
    return ignored();
  }
  auto name = tool_name(body);
  if (!name) return std::unexpected(std::move(name.error()));
  std::string output = tool_payload(body, {"rawOutput", "raw_output", "output", "content"})
                           .value_or("工具执行状态：" + normalized);
  if (!is_whole_structured_output(*name, output)) output = bounded_payload(output);
  return one(adapter::tool_result(std::move(*name), std::move(output)));
}

std::expected<std::vector<ProviderEvent>, AdapterError> usage_events(const Json& value,
                                                                     bool completes) {
  auto usage = decode_usage(value);
  if (!usage) return std::unexpected(std::move(usage.error()));
  std::vector<ProviderEvent> events;
  if (*usage) events.push_back(std::move(**usage));
  if (completes) events.emplace_back(adapter::Completed{});
  return events;
}

std::expected<std::vector<ProviderEvent>, AdapterError> guardrail_check(const Json& message,
                                                                        const Json* tool_call) {
  if (tool_call == nullptr) return invalid("缺少工具授权请求");
  auto declared = dravon_tool_name(*tool_call);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (!*declared) return invalid("缺少待授权工具名");
  const std::optional<std::uint64_t> id = non_negative(member(message, "id"));
  if (!id) return invalid("缺少工具授权请求标识");
  adapter::ToolGuardrailCheck check;
  check.input = bounded_payload(tool_call_detail(**declared, *tool_call).value_or(""));
  check.tool = std::move(**declared);
  check.paths = acp_structured_file_paths(*tool_call);
  check.request_id = *id;
  return one(ProviderEvent(std::move(check)));
}

std::optional<std::string> approval_target(const std::string& action, const Json* tool_call,
                                           const Json& params) {
  if (tool_call != nullptr && normalize_tag(action) == "run_command") {
    const Json* raw = member(*tool_call, "rawInput");
    if (raw == nullptr) raw = member(*tool_call, "raw_input");
    if (raw != nullptr) {
      if (auto command = text_at(*raw, {"command"})) return command;
    }
  }
  if (auto target = text_at(params, {"target"})) return target;
  if (tool_call != nullptr) return text_at(*tool_call, {"title", "toolCallId"});
  return std::nullopt;
}

std::expected<std::vector<ProviderEvent>, AdapterError> permission_request(const Json& message,
                                                                           const Json& params,
                                                                           const Json* tool_call) {
  if (meta_flag(params, "toolGuardrailCheck")) return guardrail_check(message, tool_call);

  std::optional<std::string> declared;
  if (tool_call != nullptr) {
    auto name = dravon_tool_name(*tool_call);
    if (!name) return std::unexpected(std::move(name.error()));
    declared = std::move(*name);
  }
  std::string action = text_at(params, {"action"})
                           .or_else([&] { return declared; })
                           .or_else([&]() -> std::optional<std::string> {
                             if (tool_call == nullptr) return std::nullopt;
                             return text_at(*tool_call, {"kind"});
                           })
                           .value_or("tool_permission");
  std::string target = approval_target(action, tool_call, params).value_or("approval_required");

  const std::optional<std::uint64_t> id = non_negative(member(message, "id"));
  if (!id) return one(adapter::approval(std::move(action), std::move(target)));

  std::optional<std::string> option = permission_option_id(params, "allow_once");
  std::vector<std::string> paths;
  if (option) {
    paths = workspace_edit_paths(params);
  } else {
    option = permission_option_id(params, "allow_always");
    if (!option) option = permission_option_id(params, "allow");
  }
  auto built = adapter::approval_acp(std::move(action), std::move(target), *id, std::move(option),
                                     std::move(paths));
  if (!built) return std::unexpected(std::move(built.error()));
  auto& event = std::get<adapter::Approval>(*built);
  if (meta_flag(params, "freshApprovalRequired")) event.fresh_approval_required = true;
  if (event.action == "e10_api_request") {
    const Json* digest = meta_value(params, "e10RequestDigest");
    if (digest != nullptr && digest->is_string() &&
        is_hex_digest(digest->get_ref<const std::string&>())) {
      event.human_approval_required = true;
      event.target = "e10-request:" + digest->get<std::string>() + "\n" + event.target;
      const Json* fields = meta_value(params, "e10Fields");
      if (fields != nullptr && fields->is_array() &&
          json::dump_compact(*fields).size() <= kMaxE10FieldsBytes) {
        event.e10_fields = *fields;
      }
    }
  }
  if (meta_flag(params, "durableApprovalCheckpoint") && tool_call != nullptr) {
    const std::optional<std::string> call_id = text_at(*tool_call, {"toolCallId"});
    if (call_id && call_id->find_first_of("\r\n") == std::string::npos &&
        call_id->size() <= kMaxContinuationIdBytes) {
      event.target += "\ncontinuation:" + *call_id;
      event.durable_checkpoint = true;
    }
  }
  return one(std::move(*built));
}

// Where a DV agent's turn usage sits below `holder`'s metadata; null when it names none.
std::expected<const Json*, AdapterError> dravon_turn_usage(const Json* holder) {
  if (holder == nullptr) return nullptr;
  const Json* meta = member(*holder, "_meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  const Json* dravon = member(*meta, "dravon");
  if (dravon == nullptr) return nullptr;
  if (!dravon->is_object()) return invalid("ACP dravon 用量元数据必须是对象");
  const Json* turn = member(*dravon, "turnUsage");
  if (turn == nullptr) return nullptr;
  if (!turn->is_object()) return invalid("ACP dravon turnUsage 必须是对象");
  return turn;
}

std::optional<adapter::DeclaredOutcome> outcome_named(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  using enum adapter::DeclaredOutcome;
  if (text == "succeeded") return kSucceeded;
  if (text == "blocked") return kBlocked;
  if (text == "partial") return kPartial;
  if (text == "failed") return kFailed;
  if (text == "unconfirmed") return kUnconfirmed;
  return std::nullopt;
}

}  // namespace

std::string normalize_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size() + 4);
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (c == '-' || c == '.' || c == '/') {
      out += '_';
    } else if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> text_at(const Json& value, Keys keys) {
  for (const std::string_view key : keys) {
    const Json* hit = member(value, key);
    if (hit != nullptr && hit->is_string() && !hit->get_ref<const std::string&>().empty()) {
      return hit->get<std::string>();
    }
  }
  return std::nullopt;
}

std::expected<std::string, AdapterError> required_text(const Json& value, Keys keys) {
  if (auto text = text_at(value, keys)) return std::move(*text);
  std::string names;
  for (const std::string_view key : keys) {
    if (!names.empty()) names += '/';
    names += key;
  }
  return invalid("ACP 事件缺少字段 " + names);
}

std::string bounded(std::string_view text) {
  return std::string(utf8::truncate_chars(text, kMaxMessageChars));
}
std::string bounded_payload(std::string_view text) {
  return std::string(utf8::truncate_chars(text, kMaxPayloadChars));
}
std::string bounded_tool_name(std::string_view text) {
  return std::string(utf8::truncate_chars(text, kMaxToolNameChars));
}

std::expected<std::optional<std::string>, AdapterError> dravon_tool_name(const Json& tool_call) {
  const Json* meta = member(tool_call, "_meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  const Json* dravon = member(*meta, "dravon");
  if (dravon == nullptr) return std::nullopt;
  if (!dravon->is_object()) return invalid("ACP dravon 工具元数据必须是对象");
  const Json* name = member(*dravon, "toolName");
  if (name == nullptr) return std::nullopt;
  if (!name->is_string()) return invalid("ACP dravon toolName 必须是非空字符串");
  const std::string_view trimmed = utf8::trim(name->get_ref<const std::string&>());
  if (trimmed.empty()) return invalid("ACP dravon toolName 必须是非空字符串");
  if (utf8::count_chars(trimmed) > kMaxToolNameChars || !adapter::free_of_controls(trimmed)) {
    return invalid("ACP dravon toolName 超过长度限制或包含控制字符");
  }
  return std::string(trimmed);
}

std::expected<std::string, AdapterError> tool_name(const Json& tool_call) {
  auto declared = dravon_tool_name(tool_call);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (*declared) return std::move(**declared);
  if (auto name = text_at(tool_call, {"name"})) return bounded_tool_name(*name);
  if (auto title = text_at(tool_call, {"title"})) {
    const std::string_view before = std::string_view(*title).substr(0, title->find(':'));
    const std::string_view trimmed = utf8::trim(before);
    if (!trimmed.empty()) return bounded_tool_name(trimmed);
  }
  if (auto kind = text_at(tool_call, {"kind"})) return bounded_tool_name(*kind);
  return std::string("tool");
}

std::optional<std::string> public_content_text(const Json& value) {
  const Json* content = member(value, "content");
  const Json& c = content != nullptr ? *content : value;
  if (c.is_string() && !c.get_ref<const std::string&>().empty()) return c.get<std::string>();
  if (c.is_array()) {
    std::vector<std::string> texts;
    for (const Json& element : c) {
      if (auto text = public_content_text(element)) texts.push_back(std::move(*text));
    }
    if (texts.empty()) return std::nullopt;
    return join(texts, "\n");
  }
  if (c.is_object()) return text_at(c, {"text"});
  return text_at(value, {"text"});
}

std::optional<std::string> display_tool_content(const Json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
  }
  if (value.is_array()) {
    std::vector<std::string> texts;
    for (const Json& element : value) {
      if (auto text = display_tool_content(element)) texts.push_back(std::move(*text));
    }
    if (texts.empty()) return std::nullopt;
    return join(texts, "\n");
  }
  if (!value.is_object()) return std::nullopt;
  if (const Json* content = member(value, "content")) {
    if (auto text = display_tool_content(*content)) return text;
  }
  if (auto text = text_at(value, {"text"})) return text;
  const Json* type = member(value, "type");
  if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "diff") {
    const Json* path = member(value, "path");
    return std::string("文件变更：") +
           (path != nullptr && path->is_string() ? path->get<std::string>() : "未知文件");
  }
  return json::dump_compact(value);
}

std::optional<std::string> tool_payload(const Json& value, Keys keys) {
  for (const std::string_view key : keys) {
    const Json* hit = member(value, key);
    if (hit == nullptr || hit->is_null()) continue;
    if (hit->is_string()) return hit->get<std::string>();
    if (key == "content") {
      if (auto text = display_tool_content(*hit)) return text;
      continue;
    }
    return json::dump_compact(*hit);
  }
  return std::nullopt;
}

bool is_acp_file_write_tool(std::string_view tool_name) {
  const std::string normalized = normalize_tag(tool_name);
  return normalized == "write_file" || normalized == "replace_in_file";
}

std::optional<std::string> tool_call_detail(std::string_view name, const Json& tool_call) {
  if (!is_acp_file_write_tool(name)) {
    return tool_payload(tool_call, {"rawInput", "raw_input", "input", "parameters", "content"});
  }
  std::string path;
  if (const Json* input =
          first_present(tool_call, {"rawInput", "raw_input", "input", "parameters"})) {
    path = text_at(*input, {"path", "filePath", "file_path", "filename", "file", "targetPath",
                            "target_path"})
               .value_or("");
  }
  return json::dump_compact(Json{{"path", path}});
}

void collect_structured_file_paths(const Json& value, std::set<std::string>& paths) {
  static constexpr std::array<std::string_view, 5> kPathKeys{"path", "file", "filepath", "filename",
                                                             "targetpath"};
  static constexpr std::array<std::string_view, 13> kContentKeys{
      "css",     "diff",    "text",    "code",    "html",       "patch",      "source",
      "content", "replace", "oldtext", "newtext", "javascript", "replacement"};
  if (value.is_array()) {
    for (const Json& element : value) collect_structured_file_paths(element, paths);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member_value] : value.items()) {
    const std::string reduced = reduced_key(key);
    if (std::ranges::find(kPathKeys, reduced) != kPathKeys.end()) {
      if (member_value.is_string()) {
        const auto& path = member_value.get_ref<const std::string&>();
        if (!path.empty() && path.size() <= adapter::kMaxStructuredPathBytes &&
            adapter::free_of_controls(path)) {
          paths.insert(path);
        }
      }
      continue;
    }
    if (std::ranges::find(kContentKeys, reduced) != kContentKeys.end()) continue;
    collect_structured_file_paths(member_value, paths);
  }
}

std::vector<std::string> acp_structured_file_paths(const Json& tool_call) {
  const Json* input = first_present(tool_call, {"rawInput", "raw_input", "input", "parameters"});
  if (input == nullptr) return {};
  std::set<std::string> paths;
  collect_structured_file_paths(*input, paths);
  return {paths.begin(), paths.end()};
}

std::vector<std::string> workspace_edit_paths(const Json& params) {
  const Json* tool_call = first_present(params, {"toolCall", "tool_call"});
  if (tool_call == nullptr) return {};
  const std::optional<std::string> kind = text_at(*tool_call, {"kind"});
  if (!kind || normalize_tag(*kind) != "edit") return {};
  if (const Json* raw = first_present(*tool_call, {"rawInput", "raw_input"})) {
    if (auto operation = text_at(*raw, {"tool", "name", "action"})) {
      const std::string normalized = normalize_tag(*operation);
      if (normalized.find("delete") != std::string::npos ||
          normalized.find("remove") != std::string::npos) {
        return {};
      }
    }
  }
  const Json* content = member(*tool_call, "content");
  if (content == nullptr || !content->is_array()) return {};
  std::vector<std::string> paths;
  for (const Json& element : *content) {
    const std::optional<std::string> type = text_at(element, {"type"});
    if (!type || normalize_tag(*type) != "diff") continue;
    const Json* new_text = first_present(element, {"newText", "new_text"});
    const std::optional<std::string> path = text_at(element, {"path"});
    if (new_text == nullptr || !new_text->is_string() || !path) return {};
    if (std::ranges::find(paths, *path) == paths.end()) paths.push_back(*path);
  }
  return paths;
}

std::optional<std::string> permission_option_id(const Json& params, std::string_view wanted_kind) {
  const Json* options = member(params, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  for (const Json& option : *options) {
    const std::optional<std::string> kind = text_at(option, {"kind"});
    if (kind && normalize_tag(*kind) == wanted_kind) {
      return text_at(option, {"optionId", "option_id", "id"});
    }
  }
  return std::nullopt;
}

std::expected<bool, AdapterError> is_public_progress_summary(const Json& update) {
  const Json* meta = member(update, "_meta");
  if (meta == nullptr || !meta->is_object()) return false;
  const Json* dravon = member(*meta, "dravon");
  if (dravon == nullptr) return false;
  if (!dravon->is_object()) return invalid("ACP dravon 消息元数据必须是对象");
  const Json* kind = member(*dravon, "messageKind");
  if (kind == nullptr) return false;
  if (!kind->is_string()) return invalid("ACP dravon messageKind 必须是字符串");
  return normalize_tag(kind->get_ref<const std::string&>()) == "progress_summary";
}

namespace {

std::expected<std::uint64_t, AdapterError> counter(const Json& usage, Keys keys) {
  const Json* hit = first_present(usage, keys);
  if (hit == nullptr) return 0;
  if (auto value = json::as_u64(*hit)) return *value;
  return invalid("ACP 用量字段必须是非负整数");
}

}  // namespace

std::expected<std::uint64_t, AdapterError> optional_u64(const Json& usage) {
  return counter(usage, {"cachedWriteTokens", "cacheWriteTokens", "cache_write_tokens",
                         "cache_creation_input_tokens"});
}

std::expected<std::optional<ProviderEvent>, AdapterError> decode_usage(const Json& value) {
  const Json* inner = member(value, "usage");
  const Json& usage = inner != nullptr ? *inner : value;
  adapter::Usage event;
  auto input = counter(usage, {"inputTokens", "input_tokens"});
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = counter(usage, {"outputTokens", "output_tokens"});
  if (!output) return std::unexpected(std::move(output.error()));
  auto cost = counter(usage, {"costMicros", "cost_micros"});
  if (!cost) return std::unexpected(std::move(cost.error()));
  auto cache_read = counter(
      usage, {"cachedReadTokens", "cacheReadTokens", "cache_read_tokens", "cached_input_tokens"});
  if (!cache_read) return std::unexpected(std::move(cache_read.error()));
  auto cache_write = optional_u64(usage);
  if (!cache_write) return std::unexpected(std::move(cache_write.error()));
  if (*input == 0 && *output == 0 && *cost == 0 && *cache_read == 0 && *cache_write == 0) {
    return std::nullopt;
  }
  event.input_tokens = *input;
  event.output_tokens = *output;
  event.cost_micros = *cost;
  event.cache_read_tokens = *cache_read;
  event.cache_write_tokens = *cache_write;
  if (const Json* model = member(usage, "model"); model != nullptr && model->is_string()) {
    event.model = model->get<std::string>();
  }
  return ProviderEvent(std::move(event));
}

std::optional<std::string> render_plan(const Json& entry) {
  const std::optional<std::string> content = text_at(entry, {"content"});
  if (!content) return std::nullopt;
  std::string_view marker = "•";
  if (const std::optional<std::string> status = text_at(entry, {"status"})) {
    const std::string normalized = normalize_tag(*status);
    if (normalized == "pending") {
      marker = "○";
    } else if (normalized == "in_progress") {
      marker = "→";
    } else if (normalized == "completed") {
      marker = "✓";
    }
  }
  return std::string(marker) + " " + *content;
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_prompt_response(
    const Json& message, std::string_view failure_code) {
  if (const Json* error = member(message, "error")) {
    const Json* text = member(*error, "message");
    const std::string reason =
        text != nullptr && text->is_string() ? text->get<std::string>() : "ACP 提示请求失败";
    return one(adapter::failed(std::string(failure_code), bounded(reason)));
  }
  const Json* result = member(message, "result");
  if (result == nullptr) return invalid("ACP 提示响应缺少 result");
  const bool dv_agent = failure_code == kDvAgentCode;

  const Json* source = result;
  if (dv_agent) {
    auto own = dravon_turn_usage(result);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own != nullptr) {
      source = *own;
    } else {
      auto nested = dravon_turn_usage(member(*result, "usage"));
      if (!nested) return std::unexpected(std::move(nested.error()));
      if (*nested != nullptr) source = *nested;
    }
  }
  auto usage = decode_usage(*source);
  if (!usage) return std::unexpected(std::move(usage.error()));
  std::vector<ProviderEvent> events;
  if (*usage) events.push_back(std::move(**usage));

  if (dv_agent) {
    const Json* dravon = dravon_meta(*result);
    if (dravon != nullptr && dravon->is_object()) {
      const Json* declared = first_present(*dravon, {"businessOutcome", "taskOutcome"});
      if (declared != nullptr) {
        const auto outcome = outcome_named(*declared);
        if (!outcome) return invalid("ACP dravon taskOutcome 无效");
        events.emplace_back(adapter::TaskOutcome{*outcome});
      }
    }
  }

  const std::optional<std::string> stop = text_at(*result, {"stopReason", "stop_reason"});
  if (!stop) return invalid("ACP 提示响应缺少 stopReason");
  const std::string normalized = normalize_tag(*stop);
  if (normalized == "end_turn" || normalized == "completed" || normalized == "success") {
    events.emplace_back(adapter::Completed{});
    return events;
  }
  auto failure =
      adapter::failed(std::string(failure_code), bounded("ACP 执行未正常完成：" + normalized));
  if (!failure) return std::unexpected(std::move(failure.error()));
  events.push_back(std::move(*failure));
  return events;
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_update(
    const Json& params, std::string_view failure_code) {
  const Json* inner = member(params, "update");
  const Json& update = inner != nullptr ? *inner : params;
  std::string kind;
  const Json* body = &update;
  if (auto named = text_at(update, {"sessionUpdate", "session_update", "type"})) {
    kind = normalize_tag(*named);
  } else if (update.is_object() && update.size() == 1) {
    kind = normalize_tag(update.begin().key());
    body = &update.begin().value();
  }

  if (kind == "agent_message_chunk") {
    bool summary = false;
    if (failure_code == kDvAgentCode) {
      auto is_summary = is_public_progress_summary(*body);
      if (!is_summary) return std::unexpected(std::move(is_summary.error()));
      summary = *is_summary;
    }
    std::optional<std::string> text = public_content_text(*body);
    if (!text) return ignored();
    return one(summary ? adapter::progress_summary(std::move(*text))
                       : adapter::output(std::move(*text)));
  }
  if (kind == "agent_thought_chunk") {
    std::optional<std::string> text = public_content_text(*body);
    if (!text) return ignored();
    return one(adapter::thinking(std::move(*text)));
  }
  if (kind == "plan") {
    const Json* entries = member(*body, "entries");
    if (entries == nullptr || !entries->is_array()) return ignored();
    std::vector<std::string> lines;
    for (const Json& entry : *entries) {
      if (auto line = render_plan(entry)) lines.push_back(std::move(*line));
    }
    if (lines.empty()) return ignored();
    return one(adapter::plan(join(lines, "\n")));
  }
  if (kind == "tool_call") return tool_call_events(*body);
  if (kind == "tool_call_update") return tool_result_events(*body);
  if (kind == "usage_update") return usage_events(*body, false);
  if (kind == "turn_end") return usage_events(*body, true);
  if (kind == "available_commands_update") {
    if (failure_code != kOpenClawCode) return ignored();
    std::optional<std::string> session = text_at(params, {"sessionId", "session_id"});
    if (!session) return ignored();
    return one(adapter::started(std::move(*session)));
  }
  if (kind.empty()) {
    std::optional<std::string> text = text_at(update, {"text"});
    if (!text) return ignored();
    return one(adapter::output(std::move(*text)));
  }
  return ignored();
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_line(std::string_view line,
                                                                    std::string_view failure_code) {
  auto parsed = json::parse(line, json::Duplicates::kKeepLast);
  if (!parsed) return invalid("ACP 输出不是有效 JSON");
  return decode_message(*parsed, failure_code);
}

std::expected<std::vector<ProviderEvent>, AdapterError> decode_message(
    const Json& message, std::string_view failure_code) {
  const Json* method = member(message, "method");
  if (method == nullptr) {
    if (non_negative(member(message, "id")) == 3U) {
      return decode_prompt_response(message, failure_code);
    }
    return ignored();
  }
  if (!method->is_string()) return ignored();
  const std::string name = normalize_tag(method->get_ref<const std::string&>());

  const Json* params_member = member(message, "params");
  const Json& params = params_member != nullptr ? *params_member : message;

  if (name == "session_update" || name == "session_notification") {
    return decode_update(params, failure_code);
  }
  if (name == "session_request_permission") {
    return permission_request(message, params, first_present(params, {"toolCall", "tool_call"}));
  }
  if (name == "session_usage") return usage_events(params, false);
  if (name == "session_started") {
    auto session = required_text(params, {"sessionId", "session_id"});
    if (!session) return std::unexpected(std::move(session.error()));
    return one(adapter::started(std::move(*session)));
  }
  if (name == "session_completed") return one(ProviderEvent(adapter::Completed{}));
  if (name == "session_error") {
    auto text = required_text(params, {"message"});
    if (!text) return std::unexpected(std::move(text.error()));
    return one(adapter::failed(std::string(failure_code), bounded(*text)));
  }
  return ignored();
}

}  // namespace dravon::providers::acp_trace
