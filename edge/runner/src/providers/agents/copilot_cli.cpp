/*
 * Translates Copilot's JSON event lines into provider events and builds its command line. decode
 * parses a line and passes it to decode_message, which picks a decoder by `type` and gives it the
 * `data` object, or the line itself where there is no such object. Nothing is kept between lines,
 * and a field that cannot be accepted turns the whole line into an error. explain_exit works
 * later, on events already decoded: it finds the failure made by decode_result through the shared
 * code kExitCode and extends its message.
 */
#include "providers/agents/copilot_cli.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "providers/agents/command_line.hpp"
#include "providers/agents/compaction.hpp"
#include "providers/agents/decoding_rules.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::copilot_cli {

namespace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using decoding_rules::Events;
using decoding_rules::one;
using json::Json;
using Names = std::initializer_list<std::string_view>;

constexpr std::string_view kDefaultTool = "copilot_tool";
constexpr std::string_view kToolCalled = "已调用工具";
constexpr std::string_view kToolDone = "工具执行完成";
// With no marker, a text cut at 4000 characters shows no sign of the cut.
constexpr compaction::Style kToolText{4000, compaction::Marker::kNone, compaction::Strings::kBare};

// The first name holding a non-empty JSON string; empty strings and other kinds are passed over.
std::optional<std::string> optional_text(const Json& object, Names names) {
  for (const std::string_view name : names) {
    const std::string* text = json::string_at(object, name);
    if (text != nullptr && !text->empty()) return *text;
  }
  return std::nullopt;
}

// An empty string counts as missing, because the lookup is optional_text's. The error lists the
// accepted spellings, so a missing session reads "sessionId/session_id".
std::expected<std::string, AdapterError> required_text(const Json& object, Names names) {
  if (auto text = optional_text(object, names)) return std::move(*text);
  std::string joined;
  for (const std::string_view name : names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return std::unexpected(AdapterError::invalid_output("Copilot 事件缺少字段 " + joined));
}

// The fallback stands in only for a null pointer; a JSON null that is passed in becomes the text
// "null".
std::string compact_value(const Json* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  return compaction::compact(*value, kToolText);
}

// The output tokens of an assistant message: the only counter this agent reports there, and a
// bad one fails the line.
std::expected<std::uint64_t, AdapterError> output_tokens(const Json& data) {
  // `name` moves together with the lookup so that the error cites the spelling actually read. The
  // camel-case member wins when both are present.
  std::string_view name = "outputTokens";
  const Json* count = json::member_at(data, name);
  if (count == nullptr) {
    name = "output_tokens";
    count = json::member_at(data, name);
  }
  // An absent counter is zero rather than an error; the caller then emits no usage event.
  if (count == nullptr) return 0;
  if (const auto value = json::as_u64(*count)) return *value;
  return std::unexpected(
      AdapterError::invalid_output("Copilot 用量字段 " + std::string(name) + " 必须是非负整数"));
}

std::expected<ProviderEvent, AdapterError> tool_request(const Json& item) {
  std::string name = optional_text(item, {"name"}).value_or(std::string(kDefaultTool));
  std::string arguments = compact_value(json::member_at(item, "arguments"), kToolCalled);
  std::string input;
  if (auto summary = optional_text(item, {"intentionSummary"})) {
    // The summary goes on a line above the arguments: "List files" with {"path":"."} gives "List
    // files", a line feed and {"path":"."}. When the arguments are just the fallback text, the
    // summary replaces it. The 4000 limit covers the arguments alone, so the joined text can be
    // longer.
    input = arguments == kToolCalled ? std::move(*summary) : *summary + "\n" + arguments;
  } else {
    input = std::move(arguments);
  }
  return adapter::tool_call(std::move(name), std::move(input));
}

Events decode_assistant_message(const Json& line, const Json& data) {
  std::vector<ProviderEvent> events;
  // Only a line with no `data` member of any kind gives its own text here. Content inside `data`
  // produces no output event; assistant.message_delta is the type whose text is read from there.
  if (json::member_at(line, "data") == nullptr) {
    if (auto content = optional_text(line, {"content"})) {
      events.push_back(adapter::output(std::move(*content)));
    }
  }
  auto tokens = output_tokens(data);
  // Returning here drops text already gathered: a line yields its full list of events or one
  // error, not a part.
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (*tokens > 0) {
    adapter::Usage usage;
    usage.model = optional_text(data, {"model"});
    usage.output_tokens = *tokens;
    events.emplace_back(std::move(usage));
  }
  if (const Json* requests = json::array_at(data, "toolRequests")) {
    for (const Json& item : *requests) {
      auto call = tool_request(item);
      if (!call) return std::unexpected(std::move(call.error()));
      events.push_back(std::move(*call));
    }
  }
  // Text, tokens and tool requests may all be absent, and the caller still gets one event.
  if (events.empty()) events.emplace_back(adapter::Ignored{});
  return events;
}

Events decode_tool_completion(const Json& data) {
  std::string name = optional_text(data, {"name", "tool"}).value_or(std::string(kDefaultTool));
  std::string output;
  // Compared with false instead of negated, so that a missing `success` is not taken for a failure
  // and goes on to the result.
  if (json::bool_at(data, "success") == false) {
    const Json* error = json::member_at(data, "error");
    const auto message = error != nullptr ? optional_text(*error, {"message"}) : std::nullopt;
    output = message ? "工具执行失败：" + *message : std::string("工具执行失败");
  } else if (const Json* result = json::member_at(data, "result")) {
    // Text found under either name is passed on uncut; the 4000 limit applies only when the whole
    // result is compacted instead.
    output = optional_text(*result, {"content", "detailedContent"})
                 .value_or(compact_value(result, kToolDone));
  } else {
    output = std::string(kToolDone);
  }
  return one(adapter::tool_result(std::move(name), std::move(output)));
}

// decode_result sets this code and explain_exit searches for it, so both must keep using the one
// constant or the standard error text is no longer attached.
constexpr std::string_view kExitCode = "copilot_exit";

Events decode_result(const Json& line) {
  const Json* code = json::member_at(line, "exitCode");
  if (code == nullptr) code = json::member_at(line, "exit_code");
  // A missing code and one that as_i64 cannot read end alike, in an error, since neither tells
  // success from failure.
  const auto value = code != nullptr ? json::as_i64(*code) : std::nullopt;
  if (!value) return std::unexpected(AdapterError::invalid_output("Copilot result 缺少 exitCode"));
  std::vector<ProviderEvent> events;
  // The agent names its session nowhere else; the run reports a session it already reported
  // only once.
  if (auto session = optional_text(line, {"sessionId", "session_id"})) {
    auto started = adapter::started(std::move(*session));
    if (!started) return std::unexpected(std::move(started.error()));
    // The session is put ahead of Completed or Failed, so a consumer reading in order sees it
    // before the end of the run.
    events.push_back(std::move(*started));
  }
  if (*value == 0) {
    events.emplace_back(adapter::Completed{});
    return events;
  }
  // An exit code of 1 gives the message "Copilot 执行退出码 1", which explain_exit may lengthen later.
  auto failed =
      adapter::failed(std::string(kExitCode), "Copilot 执行退出码 " + std::to_string(*value));
  if (!failed) return std::unexpected(std::move(failed.error()));
  events.push_back(std::move(*failed));
  return events;
}

Events permission_request(const Json& line, const Json& data) {
  auto action = required_text(data, {"action"});
  if (!action) return std::unexpected(std::move(action.error()));
  auto target = required_text(data, {"target"});
  if (!target) return std::unexpected(std::move(target.error()));
  // The line's own id is taken before the one in `data`. A request whose id is absent or not an
  // unsigned integer still becomes an approval, only without an id.
  const Json* id = json::member_at(line, "id");
  if (id == nullptr) id = json::member_at(data, "id");
  if (const auto request_id = id != nullptr ? json::as_u64(*id) : std::nullopt) {
    return one(adapter::approval_with_id(std::move(*action), std::move(*target), *request_id));
  }
  return one(adapter::approval(std::move(*action), std::move(*target)));
}

}  // namespace

std::vector<std::string> start(std::string_view model, std::string_view) {
  return command_line::with_model({"--output-format", "json", "--no-ask-user"}, model);
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  // start ignores its second parameter, so an empty view is enough for it.
  return command_line::with_session(start(model, {}), "--resume", session_id);
}

void explain_exit(std::vector<ProviderEvent>& events, std::string_view stderr_bytes) {
  // `rest` and `last` are views into this string, so it has to live until the loop over the events
  // is done.
  const std::string text = adapter::lossy_utf8(stderr_bytes);
  std::string_view rest = text;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = utf8::trim(rest.substr(0, end));
    if (!line.empty()) last = line;
    // A line feed at the very end makes end + 1 equal to the size, which substr accepts and
    // answers with an empty view. So "a", "b" and a blank line leave `last` at "b".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (last.empty()) return;
  for (ProviderEvent& event : events) {
    auto* failed = std::get_if<adapter::Failed>(&event);
    // Other failures, such as "copilot_error", already carry a message from the agent and stay as
    // they are.
    if (failed == nullptr || failed->code != kExitCode) continue;
    auto explained =
        decoding_rules::failure(failed->code, failed->message + "：" + std::string(last));
    // If the longer message is refused, the event keeps its original one.
    if (explained) event = std::move(*explained);
  }
}

Events decode(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected(AdapterError::invalid_output("Copilot 输出不是有效 JSON"));
  return decode_message(*parsed);
}

Events decode_message(const Json& line) {
  auto type_text = required_text(line, {"type"});
  if (!type_text) return std::unexpected(std::move(type_text.error()));
  const std::string_view type = *type_text;
  const Json* data_member = json::object_at(line, "data");
  // A `data` that is not an object is passed over here and the fields are sought on the line,
  // which also serves the flat events.
  const Json& data = data_member != nullptr ? *data_member : line;

  if (type == "session.start") {
    auto session = required_text(data, {"sessionId", "session_id"});
    if (!session) return std::unexpected(std::move(session.error()));
    return one(adapter::started(std::move(*session)));
  }
  if (type == "session.end") return std::vector<ProviderEvent>{adapter::Completed{}};
  if (type == "assistant.message_delta") {
    auto delta = required_text(data, {"deltaContent", "delta_content", "content"});
    if (!delta) return std::unexpected(std::move(delta.error()));
    return std::vector<ProviderEvent>{adapter::output(std::move(*delta))};
  }
  if (type == "assistant.message") return decode_assistant_message(line, data);
  if (type == "tool.execution_complete") return decode_tool_completion(data);
  if (type == "permission.requested") return permission_request(line, data);
  // Counters are read from the whole line, not from `data`; decode_result is handed the line in
  // the same way.
  if (type == "usage") return one(adapter::usage_in(line));
  if (type == "error") {
    auto message = required_text(data, {"message"});
    if (!message) return std::unexpected(std::move(message.error()));
    return one(decoding_rules::failure("copilot_error", *message));
  }
  if (type == "result") return decode_result(line);
  // session.error, session.warning, turn starts, reasoning and anything new.
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

}  // namespace dravon::providers::copilot_cli
