/*
 * Builds the Gemini command line and turns stream-JSON output lines into provider events. decode
 * parses the text and hands it to decode_message, which picks a branch by the line's type; the
 * plain tool lines go to decoding_rules, the others are handled here. Lines are decoded without
 * memory of earlier ones. A line without a type or an init without a session id is refused, while
 * an unknown type yields Ignored.
 */
#include "providers/agents/gemini.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "providers/agents/command_line.hpp"
#include "providers/agents/decoding_rules.hpp"

namespace dravon::providers::gemini {

namespace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using decoding_rules::Events;
using decoding_rules::first_string;
using decoding_rules::one;
using json::Json;

constexpr std::string_view kFailureCode = "gemini_error";
constexpr std::string_view kUnnamedTool = "gemini-tool";
constexpr std::string_view kFailureText = "Gemini 执行失败";

// Counters come from the `stats` member whatever its kind, else from the line itself.
adapter::Usage usage_event(const Json& line) {
  using decoding_rules::first_count;
  adapter::Usage usage;
  // The model is read from the line itself even when the counters come from stats.
  usage.model = first_string(line, {"model", "model_id", "modelId"});
  const Json* nested = json::member_at(line, "stats");
  const Json& stats = nested != nullptr ? *nested : line;
  // A value of the wrong kind is passed over rather than refused, so
  // {"input_tokens":-5,"inputTokens":7} gives 7, and no usable value gives 0.
  usage.input_tokens = first_count(stats, {"input_tokens", "inputTokens"});
  usage.output_tokens = first_count(stats, {"output_tokens", "outputTokens"});
  usage.cache_read_tokens = first_count(
      stats, {"cached_input_tokens", "cachedInputTokens", "cache_read_tokens", "cacheReadTokens"});
  usage.cache_write_tokens =
      first_count(stats, {"cache_creation_input_tokens", "cacheCreationInputTokens",
                          "cache_write_tokens", "cacheWriteTokens"});
  usage.cost_micros = first_count(stats, {"cost_micros", "costMicros"});
  return usage;
}

Events tool_confirmation(const Json& line) {
  std::string action = first_string(line, {"action"}).value_or("execute_tool");
  std::string target = first_string(line, {"target"}).value_or(std::string(kUnnamedTool));
  // Only an integer id can be carried with the request; with a string id such as "7", or none, the
  // approval goes out without one.
  if (const auto id = json::u64_at(line, "id")) {
    return one(adapter::approval_with_id(std::move(action), std::move(target), *id));
  }
  return one(adapter::approval(std::move(action), std::move(target)));
}

// The error object's message, even empty, before the line's own non-empty one.
std::string result_message(const Json& line) {
  const Json* error = json::member_at(line, "error");
  if (error != nullptr) {
    // An error object such as {"code":7} holds no message, so the line's own message is tried next
    // and the fixed text last.
    if (const std::string* message = json::string_at(*error, "message")) return *message;
  }
  const std::string* message = json::string_at(line, "message");
  if (message != nullptr && !message->empty()) return *message;
  return std::string(kFailureText);
}

Events result(const Json& line) {
  // An `error` member of any value, null included, fails the result.
  if (first_string(line, {"status"}) == "error" || json::member_at(line, "error") != nullptr) {
    return one(adapter::failed(std::string(kFailureCode), result_message(line)));
  }
  // Usage goes before Completed, so whoever handles the list in order has the counters before the
  // run ends.
  return std::vector<ProviderEvent>{usage_event(line), adapter::Completed{}};
}

}  // namespace

std::vector<std::string> start(std::string_view model, std::string_view) {
  return command_line::with_model({"--approval-mode", "default", "--output-format", "stream-json"},
                                  model);
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  // start ignores its second argument, so an empty one serves; building on it keeps the flags of
  // new and resumed runs alike.
  return command_line::with_session(start(model, {}), "--resume", session_id);
}

Events decode(std::string_view text) {
  // A key that occurs twice takes its last value.
  auto parsed = json::parse(text, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected(AdapterError::invalid_output("Gemini 事件不是有效 JSON"));
  return decode_message(*parsed);
}

Events decode_message(const Json& line) {
  const std::string* type_text = json::string_at(line, "type");
  if (type_text == nullptr) {
    return std::unexpected(AdapterError::invalid_output("Gemini 事件缺少 type"));
  }
  const std::string_view type = *type_text;
  if (type == "init") {
    // An empty session_id is refused as well, even if sessionId is filled, because first_string
    // stops at it.
    auto session = first_string(line, {"session_id", "sessionId"});
    if (!session) return std::unexpected(AdapterError::invalid_output("Gemini init 缺少会话标识"));
    return one(adapter::started(std::move(*session)));
  }
  if (type == "message") {
    // A line without a role speaks for the assistant.
    const auto role = first_string(line, {"role"});
    auto content = first_string(line, {"content"});
    // A user line is dropped with an empty list, and so is a line with empty content; neither is
    // an error.
    if ((role && *role != "assistant") || !content) return std::vector<ProviderEvent>{};
    return std::vector<ProviderEvent>{adapter::output(std::move(*content))};
  }
  if (type == "tool_use") return decoding_rules::stream_tool_use(line, kUnnamedTool);
  if (type == "tool_result") return decoding_rules::stream_tool_result(line, kUnnamedTool);
  if (type == "tool_confirmation") return tool_confirmation(line);
  if (type == "usage") return std::vector<ProviderEvent>{usage_event(line)};
  if (type == "error") {
    // A missing severity counts as not fatal, so such an error is passed over as Ignored.
    if (first_string(line, {"severity"}) != "fatal") {
      return std::vector<ProviderEvent>{adapter::Ignored{}};
    }
    return one(
        adapter::failed(std::string(kFailureCode),
                        first_string(line, {"message"}).value_or(std::string(kFailureText))));
  }
  if (type == "result") return result(line);
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

}  // namespace dravon::providers::gemini
