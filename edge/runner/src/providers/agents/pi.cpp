/*
 * Builds the command line for Pi and turns each JSON line it prints into provider events. A line
 * enters through `decode`, is parsed, and goes to `decode_message`, which picks a handler by the
 * line's "type". No state is kept between lines, so a handler can use only what its own line
 * holds. A line that breaks the format comes back as an error, while a failure the agent reports
 * becomes an event. Several members are looked up under more than one spelling, and the first one
 * present decides.
 */
#include "providers/agents/pi.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "providers/agents/command_line.hpp"
#include "providers/agents/decoding_rules.hpp"

namespace dravon::providers::pi {

namespace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using decoding_rules::Events;
using decoding_rules::one;
using json::Json;
using Keys = std::initializer_list<std::string_view>;

constexpr std::string_view kDefaultTool = "pi-tool";

// The first key present decides, whatever its kind: only a non-empty string gives a text.
std::optional<std::string> text_field(const Json& object, Keys keys) {
  for (const std::string_view key : keys) {
    const Json* value = json::member_at(object, key);
    if (value == nullptr) continue;
    if (value->is_string() && !value->get_ref<const std::string&>().empty()) {
      return value->get<std::string>();
    }
    // A present but unusable value ends the search: with "toolName" empty and "tool_name" set to
    // "bash", the result is nullopt and the caller's fallback applies.
    return std::nullopt;
  }
  return std::nullopt;
}

// The compaction of the first member present, else the empty text.
std::string compact_first(const Json& object, Keys keys) {
  for (const std::string_view key : keys) {
    if (const Json* value = json::member_at(object, key)) {
      return decoding_rules::compact_marked(*value);
    }
  }
  return {};
}

// The first key present decides; anything but an integer of at least 0 counts as 0.
std::uint64_t turn_counter(const Json& usage, Keys keys) {
  for (const std::string_view key : keys) {
    const Json* value = json::member_at(usage, key);
    // The search stops here even for a bad value: "input" holding the text "12" beside
    // "inputTokens" 7 counts as 0, not 7.
    if (value != nullptr) return json::as_u64(*value).value_or(0);
  }
  return 0;
}

// Cannot fail: a missing "message" or "usage" leaves the remaining fields at their defaults. The
// model is read before the counters are looked for, so a line with a model but no usage still
// names it.
adapter::Usage turn_usage(const Json& line) {
  adapter::Usage usage;
  const Json* message = json::member_at(line, "message");
  if (message == nullptr) return usage;
  if (const std::string* model = json::string_at(*message, "model")) usage.model = *model;
  const Json* counters = json::member_at(*message, "usage");
  if (counters == nullptr) return usage;
  usage.input_tokens = turn_counter(*counters, {"input", "inputTokens"});
  usage.output_tokens = turn_counter(*counters, {"output", "outputTokens"});
  usage.cache_read_tokens =
      turn_counter(*counters, {"cacheRead", "cacheReadTokens", "cached_input_tokens"});
  usage.cache_write_tokens =
      turn_counter(*counters, {"cacheWrite", "cacheWriteTokens", "cache_creation_input_tokens"});
  usage.cost_micros = turn_counter(*counters, {"costMicros", "cost_micros"});
  return usage;
}

// Gives three different results: an error when the inner event is missing, an empty list when
// there is no delta text, and `Ignored` when the delta is not of type "text_delta".
Events message_update(const Json& line) {
  const Json* event = json::member_at(line, "assistantMessageEvent");
  if (event == nullptr) event = json::member_at(line, "assistant_message_event");
  if (event == nullptr) {
    return std::unexpected(AdapterError::invalid_output("Pi 消息更新缺少 assistantMessageEvent"));
  }
  const std::string* delta = json::string_at(*event, "delta");
  if (delta == nullptr || delta->empty()) return std::vector<ProviderEvent>{};
  const std::string* type = json::string_at(*event, "type");
  if (type != nullptr && *type == "text_delta") {
    return std::vector<ProviderEvent>{adapter::output(*delta)};
  }
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

Events tool_start(const Json& line) {
  std::string tool =
      text_field(line, {"toolName", "tool_name"}).value_or(std::string(kDefaultTool));
  // The call id goes in front after the input was cut.
  std::string input = compact_first(line, {"args", "input"});
  // Since the cut came first, it cannot have removed the id, however long the input is.
  return one(adapter::tool_call(
      std::move(tool), decoding_rules::with_call_id(
                           text_field(line, {"toolCallId", "tool_call_id"}), std::move(input))));
}

Events tool_end(const Json& line) {
  // The call id serves as the name when the line has no tool name: "toolCallId" "c1" alone gives
  // "c1". An empty "toolName" beside it gives `kDefaultTool` instead, because the first key
  // present decides.
  std::string tool = text_field(line, {"toolName", "tool_name", "toolCallId", "tool_call_id"})
                         .value_or(std::string(kDefaultTool));
  return one(adapter::tool_result(std::move(tool), compact_first(line, {"result", "output"})));
}

// Pi prints no ending and exits 0 even when its model call failed: the last assistant message
// tells, by its stop reason, how the turn ended (an automatic retry prints further messages).
Events message_end(const Json& line) {
  // Messages of other roles also end with this line type; only the assistant's may end the turn.
  const Json* message = json::object_at(line, "message");
  const std::string* role = message != nullptr ? json::string_at(*message, "role") : nullptr;
  if (role == nullptr || *role != "assistant")
    return std::vector<ProviderEvent>{adapter::Ignored{}};
  const std::string* reason = json::string_at(*message, "stopReason");
  // Only the exact text "error" marks a failure; a missing reason or a different one ends the turn
  // without one.
  if (reason == nullptr || *reason != "error") {
    return std::vector<ProviderEvent>{adapter::TurnEnded{}};
  }
  auto failure = decoding_rules::failure(
      "pi_error", text_field(*message, {"errorMessage", "error_message"}).value_or("Pi 执行失败"));
  if (!failure) return std::unexpected(std::move(failure.error()));
  // The failure travels inside `TurnEnded` instead of standing as an event of its own, since a
  // retry may still follow. `std::get` throws on another alternative, so this relies on
  // `decoding_rules::failure` giving a `Failed`.
  return std::vector<ProviderEvent>{adapter::TurnEnded{std::get<adapter::Failed>(*failure)}};
}

}  // namespace

std::vector<std::string> start(std::string_view model, std::string_view) {
  // "provider/model" names both, split at the first slash when each side has a character.
  const std::size_t slash = model.find('/');
  // "acme/m/7" gives provider "acme" and model "m/7". "/m" and "acme/" would leave one side empty,
  // so they are passed on whole as the model.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < model.size()) {
    return {"-p",
            "--mode",
            "json",
            "--provider",
            std::string(model.substr(0, slash)),
            "--model",
            std::string(model.substr(slash + 1))};
  }
  return command_line::with_model({"-p", "--mode", "json"}, model);
}

// Builds on `start` so that both launches share the same mode and model arguments; the empty
// second argument is one that `start` does not read.
std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  return command_line::with_session(start(model, {}), "--session", session_id);
}

Events decode(std::string_view text) {
  auto parsed = json::parse(text, json::Duplicates::kKeepLast);
  if (!parsed) return std::unexpected(AdapterError::invalid_output("Pi 事件不是有效 JSON"));
  return decode_message(*parsed);
}

// Only a missing or non-text "type" is an error at this level. A type not listed here gives
// `Ignored`, so an unfamiliar event does not stop the run.
Events decode_message(const Json& line) {
  const std::string* type_text = json::string_at(line, "type");
  if (type_text == nullptr)
    return std::unexpected(AdapterError::invalid_output("Pi 事件缺少 type"));
  const std::string_view type = *type_text;
  if (type == "session") {
    // Pi continues a conversation only from its session file, whose path the launch reports as
    // the run's session; the id printed here names no file, so it must not replace that path.
    if (!text_field(line, {"session_id", "sessionId", "id"})) {
      return std::unexpected(AdapterError::invalid_output("Pi 会话事件缺少标识"));
    }
    return std::vector<ProviderEvent>{adapter::Ignored{}};
  }
  if (type == "message_end") return message_end(line);
  if (type == "message_update") return message_update(line);
  // Sent for each such line, even when its counters are all 0.
  if (type == "turn_end") return std::vector<ProviderEvent>{turn_usage(line)};
  if (type == "tool_execution_start") return tool_start(line);
  if (type == "tool_execution_end") return tool_end(line);
  if (type == "auto_retry_end") {
    // Only an explicit false is a failure. When "success" is missing, the empty optional compares
    // unequal to false and the line is ignored.
    if (json::bool_at(line, "success") != false) {
      return std::vector<ProviderEvent>{adapter::Ignored{}};
    }
    return one(decoding_rules::failure(
        "pi_retry_exhausted",
        text_field(line, {"finalError", "final_error"}).value_or("Pi 自动重试已耗尽")));
  }
  if (type == "error") {
    // The message may be of any JSON kind, not just a string, so it is compacted to text instead
    // of being read as one.
    const Json* message = json::member_at(line, "message");
    return one(decoding_rules::failure(
        "pi_error", message != nullptr ? decoding_rules::compact_marked(*message) : "Pi 执行失败"));
  }
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

}  // namespace dravon::providers::pi
