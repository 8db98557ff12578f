/*
 * Turns Cursor's stream-json lines into provider events and builds its command line. A line may
 * carry a "stdout:" or "stderr:" tag, which behind_tag removes for both readers: read_line returns
 * the parsed JSON, while decode goes on to decode_message, which chooses the events by `type`.
 * Nothing is remembered between lines. A line may yield no events at all, so callers must accept
 * an empty list as well as an Ignored event.
 */
#include "providers/agents/cursor_agent.hpp"

#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "providers/agents/command_line.hpp"
#include "providers/agents/decoding_rules.hpp"

namespace dravon::providers::cursor_agent {

namespace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using decoding_rules::Events;
using decoding_rules::first_string;
using decoding_rules::one;
using json::Json;

constexpr std::string_view kFailureCode = "cursor_error";
constexpr std::string_view kUnnamedTool = "cursor-tool";

// Counters come from the `usage` member whatever its kind, else from the line itself.
adapter::Usage usage_event(const Json& line) {
  using decoding_rules::first_count;
  adapter::Usage usage;
  if (const std::string* model = json::string_at(line, "model")) usage.model = *model;
  const Json* nested = json::member_at(line, "usage");
  // A `usage` that is present hides counters on the line even if it holds none; the model is read
  // from the line in either case.
  const Json& counters = nested != nullptr ? *nested : line;
  usage.input_tokens = first_count(counters, {"input_tokens", "inputTokens"});
  usage.output_tokens = first_count(counters, {"output_tokens", "outputTokens"});
  usage.cache_read_tokens = first_count(counters, {"cached_input_tokens", "cachedInputTokens",
                                                   "cache_read_tokens", "cacheReadTokens"});
  usage.cache_write_tokens =
      first_count(counters, {"cache_creation_input_tokens", "cacheCreationInputTokens",
                             "cache_write_tokens", "cacheWriteTokens"});
  usage.cost_micros = first_count(counters, {"cost_micros", "costMicros"});
  return usage;
}

// Failures built here share one code, so only the message tells them apart: a string found under
// `names`, else the fallback.
Events failure(const Json& line, std::initializer_list<std::string_view> names,
               std::string_view fallback) {
  return one(adapter::failed(std::string(kFailureCode),
                             first_string(line, names).value_or(std::string(fallback))));
}

// The pointer leads into `object`, so it must not outlive it; callers copy the text into their
// events.
const std::string* non_empty_string(const Json& object, std::string_view name) {
  const std::string* text = json::string_at(object, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The line's own text, then the text and tool-use items of its message content, in order.
Events assistant_events(const Json& line) {
  std::vector<ProviderEvent> events;
  if (const std::string* text = non_empty_string(line, "text")) {
    events.push_back(adapter::output(*text));
  }
  const Json* message = json::member_at(line, "message");
  const Json* content = message != nullptr ? json::array_at(*message, "content") : nullptr;
  // A message without a content array is no error: the result is the line's own text, or an empty
  // list.
  if (content == nullptr) return events;
  for (const Json& item : *content) {
    const std::string* type = json::string_at(item, "type");
    if (type == nullptr) continue;
    if (*type == "text" || *type == "output_text") {
      if (const std::string* text = non_empty_string(item, "text")) {
        events.push_back(adapter::output(*text));
      }
    } else if (*type == "tool_use") {
      const std::string* name = non_empty_string(item, "name");
      const Json* input = json::member_at(item, "input");
      // The id stays unset unless it is a non-empty string, and an absent input becomes empty
      // text, so neither one stops the call from being reported.
      std::optional<std::string> id;
      if (const std::string* text = non_empty_string(item, "id")) id = *text;
      auto call = adapter::tool_call(
          name != nullptr ? *name : std::string(kUnnamedTool),
          decoding_rules::with_call_id(
              id, input != nullptr ? decoding_rules::compact_marked(*input) : std::string()));
      // One refused call fails the line, and the texts and calls gathered before it are dropped.
      if (!call) return std::unexpected(std::move(call.error()));
      events.push_back(std::move(*call));
    }
  }
  return events;
}

bool failed_result(const Json& line) {
  // When `is_error` is present, even as false or as another kind, `isError` is not read. The
  // subtype still counts after that: is_error false with subtype "error" is a failure.
  if (const Json* is_error = json::member_at(line, "is_error")) {
    if (is_error->is_boolean() && is_error->get<bool>()) return true;
  } else if (json::bool_at(line, "isError") == true) {
    return true;
  }
  const std::string* subtype = json::string_at(line, "subtype");
  return subtype != nullptr && *subtype == "error";
}

// What follows a leading "stdout:" or "stderr:" tag, trimmed; none for a line without one.
std::optional<std::string_view> behind_tag(std::string_view line) {
  line = utf8::trim(line);
  if (!line.starts_with("stdout:") && !line.starts_with("stderr:")) return std::nullopt;
  // Both tags are 7 bytes long, six letters and a colon, so one offset serves either; a tag of
  // another length would need its own. "stderr: {}" gives "{}".
  return utf8::trim(line.substr(7));
}

std::unexpected<AdapterError> not_json() {
  return std::unexpected(AdapterError::invalid_output("Cursor 事件不是有效 JSON"));
}

}  // namespace

std::vector<std::string> start(std::string_view model, std::string_view) {
  return command_line::with_model({"--print", "--output-format", "stream-json", "--yolo"}, model);
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  return command_line::with_session(start(model, {}), "--resume", session_id);
}

std::expected<Json, AdapterError> read_line(std::string_view line) {
  const std::optional<std::string_view> json_text = behind_tag(line);
  // An untagged line keeps the error of adapter::parsed_json; only text behind a tag gets the
  // Cursor message.
  if (!json_text) return adapter::parsed_json(line);
  auto parsed = adapter::parsed_json(*json_text);
  if (!parsed) return not_json();
  return parsed;
}

Events decode(std::string_view raw_line) {
  // behind_tag gives nothing for an untagged line, so that line is trimmed here instead.
  auto parsed =
      json::parse(behind_tag(raw_line).value_or(utf8::trim(raw_line)), json::Duplicates::kKeepLast);
  if (!parsed) return not_json();
  return decode_message(*parsed);
}

Events decode_message(const Json& line) {
  const std::string* type_text = json::string_at(line, "type");
  if (type_text == nullptr) {
    return std::unexpected(AdapterError::invalid_output("Cursor 事件缺少 type"));
  }
  const std::string_view type = *type_text;
  if (type == "text") {
    const Json* part = json::member_at(line, "part");
    const std::string* text = part != nullptr ? non_empty_string(*part, "text") : nullptr;
    // A text event without text gives an empty list, neither an error nor an Ignored event.
    if (text == nullptr) return std::vector<ProviderEvent>{};
    return std::vector<ProviderEvent>{adapter::output(*text)};
  }
  if (type == "usage" || type == "step_finish") {
    return std::vector<ProviderEvent>{usage_event(line)};
  }
  if (type == "error") return failure(line, {"error", "detail", "message"}, "Cursor 执行失败");
  if (type == "system") {
    // The session id is looked for first, so the subtype matters only on a system line without
    // one.
    if (auto session = first_string(line, {"session_id", "sessionId"})) {
      return one(adapter::started(std::move(*session)));
    }
    const std::string* subtype = json::string_at(line, "subtype");
    if (subtype != nullptr && *subtype == "error") {
      return failure(line, {"error", "detail"}, "Cursor 初始化失败");
    }
    return std::vector<ProviderEvent>{adapter::Ignored{}};
  }
  if (type == "result") {
    // A failed result may hold its explanation in `result`, which is why that name is accepted
    // here and not for the other failures.
    if (failed_result(line)) return failure(line, {"error", "detail", "result"}, "Cursor 执行失败");
    // Usage goes ahead of Completed so that the counters arrive before the end, and it is emitted
    // even when the line holds none.
    return std::vector<ProviderEvent>{usage_event(line), adapter::Completed{}};
  }
  if (type == "tool_use") return decoding_rules::stream_tool_use(line, kUnnamedTool);
  if (type == "tool_result") return decoding_rules::stream_tool_result(line, kUnnamedTool);
  if (type == "assistant") return assistant_events(line);
  // Types not listed above are ignored instead of failing the line.
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

}  // namespace dravon::providers::cursor_agent
