/*
 * Drives OpenClaw over ACP: it builds the arguments and the input script around a session key,
 * then decodes the output lines. A new run's key comes from its execution id through
 * new_session_key, in start for the arguments and in start_input for the requests, so both must be
 * given the same id; a resumed run passes its session id instead. Output lines go through decode
 * to decode_message, which sends protocol lines to acp_trace and reads OpenClaw's own typed lines
 * here.
 */
#include "providers/agents/openclaw.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "providers/acp_trace.hpp"
#include "providers/agents/acp_script.hpp"
#include "providers/agents/compaction.hpp"

namespace dravon::providers::openclaw {

namespace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using Events = std::expected<std::vector<ProviderEvent>, AdapterError>;

bool safe_character(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'.' || c == U'_' || c == U'-';
}

// A non-object has no members, and a member holding null is still returned, so callers check the
// kind themselves.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Events one(std::expected<ProviderEvent, AdapterError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  return std::vector<ProviderEvent>{std::move(*event)};
}

std::string tool_name(const json::Json& object) {
  // An empty "name" also gives the fixed "tool", even beside a filled "tool" member, because
  // required_string stops at the empty one.
  auto name = required_string(object, {"name", "tool"});
  return name ? std::move(*name) : std::string("tool");
}

}  // namespace

std::string safe_component(std::string_view text) {
  const std::string_view head = utf8::truncate_chars(text, kMaxComponentChars);
  std::string out;
  std::size_t pos = 0;
  while (pos < head.size()) {
    const auto c = utf8::decode_at(head, pos);
    if (!c) ++pos;  // a stray byte counts as one character
    // Each character becomes one ASCII byte, which makes the cast lossless: "gpt 5/é" gives
    // "gpt-5--".
    out += c && safe_character(*c) ? static_cast<char>(*c) : '-';
  }
  return out.empty() ? std::string("default") : out;
}

std::string new_session_key(std::string_view execution_id) {
  return "dravon-" + safe_component(execution_id);
}

std::string acp_arguments(std::string_view model, std::string_view key) {
  const std::string agent = model == "default" ? std::string("main") : safe_component(model);
  // A ":" inside a part would look like a separator, so safe_component replaces it: model "a:b"
  // and key "dravon-42" give "agent:a-b:dravon-42".
  return "agent:" + agent + ":" + safe_component(key);
}

std::vector<std::string> start(std::string_view model, std::string_view execution_id) {
  return resume(model, new_session_key(execution_id));
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  return {"acp", "--session", acp_arguments(model, session_id)};
}

std::string acp_input(std::string_view key, std::string_view prompt) {
  // Escaped once, because the key is pasted between the quotes of a JSON string; prompt_request
  // gets this same escaped form.
  const std::string escaped = acp_script::script_value(key);
  std::string script = acp_script::initialize_request();
  // OpenClaw is never handed the run's MCP servers; it loads the keyed session even when new.
  script += "\n";
  // Each request is one line; id 2 keeps this answer apart from the prompt's, which decode_message
  // knows by id 3.
  script += R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"cwd":".",)";
  script += R"("mcpServers":[],"sessionId":")";
  script += escaped;
  script += "\"}}\n";
  script += acp_script::prompt_request(escaped, prompt);
  script += "\n";
  return script;
}

std::string start_input(std::string_view prompt, std::string_view execution_id) {
  return acp_input(new_session_key(execution_id), prompt);
}

std::string resume_input(std::string_view session_id, std::string_view, std::string_view prompt) {
  return acp_input(session_id, prompt);
}

std::expected<std::string, AdapterError> required_string(const json::Json& object, Keys keys) {
  for (const std::string_view key : keys) {
    const json::Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    // An empty string ends the search, so the later keys are not tried; a value of another kind
    // was passed over above.
    if (text.empty()) break;
    return text;
  }
  std::string names;
  // The error lists all accepted keys, for example "text/content".
  for (const std::string_view key : keys) {
    if (!names.empty()) names += '/';
    names += key;
  }
  return std::unexpected(AdapterError::invalid_output("OpenClaw 事件缺少字段 " + names));
}

std::optional<std::string> compact_field(const json::Json& object, std::string_view first,
                                         std::string_view second) {
  for (const std::string_view key : {first, second}) {
    const json::Json* value = member(object, key);
    // Null is passed over, but an empty string counts as found, so it does not bring in the
    // caller's default text.
    if (value == nullptr || value->is_null()) continue;
    return compaction::compact(*value, {kMaxFieldChars, compaction::Marker::kNone});
  }
  return std::nullopt;
}

Events decode(std::string_view line) {
  auto parsed = json::parse(line, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected(AdapterError::invalid_output("OpenClaw 输出不是有效 JSON"));
  return decode_message(*parsed);
}

Events decode_message(const json::Json& object) {
  const json::Json* id = member(object, "id");
  // Tested before the type, so a line with a method goes to the ACP decoder even when it also has
  // a type. The id must be a JSON integer; "3" as a string does not match.
  if (member(object, "method") != nullptr ||
      (id != nullptr && id->is_number_integer() && json::as_u64(*id) == 3U)) {
    return acp_trace::decode_message(object, kFailureCode);
  }
  const json::Json* type_member = member(object, "type");
  // A missing or non-string type becomes empty, matches no branch and ends as Ignored.
  const std::string type =
      type_member != nullptr && type_member->is_string() ? type_member->get<std::string>() : "";

  if (type == "text" || type == "assistant") {
    auto text = required_string(object, {"text", "content"});
    if (!text) return std::unexpected(std::move(text.error()));
    return std::vector<ProviderEvent>{adapter::output(std::move(*text))};
  }
  if (type == "usage") return one(adapter::usage_in(object));
  if (type == "error") {
    auto message = required_string(object, {"message"});
    if (!message) return std::unexpected(std::move(message.error()));
    return one(
        adapter::failed(std::string(kFailureCode),
                        compaction::cut(*message, kMaxErrorChars, compaction::Marker::kNone)));
  }
  // Completed carries no counters here; they come from separate usage lines.
  if (type == "result") return std::vector<ProviderEvent>{adapter::Completed{}};
  if (type == "session") {
    auto session = required_string(object, {"sessionId", "session_id"});
    if (!session) return std::unexpected(std::move(session.error()));
    return one(adapter::started(std::move(*session)));
  }
  if (type == "approval") {
    // Both fields are required, and with both absent the error names action.
    auto action = required_string(object, {"action"});
    if (!action) return std::unexpected(std::move(action.error()));
    auto target = required_string(object, {"target"});
    if (!target) return std::unexpected(std::move(target.error()));
    return one(adapter::approval(std::move(*action), std::move(*target)));
  }
  if (type == "tool_use") {
    return one(adapter::tool_call(
        tool_name(object), compact_field(object, "input", "parameters").value_or("已调用工具")));
  }
  if (type == "tool_result") {
    return one(adapter::tool_result(
        tool_name(object), compact_field(object, "output", "content").value_or("工具执行完成")));
  }
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

}  // namespace dravon::providers::openclaw
