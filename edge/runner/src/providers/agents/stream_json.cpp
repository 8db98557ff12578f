/*
 * Decodes the JSON lines that two agents print into provider events, and builds their arguments
 * and input message. `decode` parses a line and `decode_message` sends it to a handler by its
 * "type"; the `Dialect` handed along decides which parts are read and which are passed over. Each
 * handler returns either its full list of events or the first error, so a line that fails halfway
 * delivers none of its events. An empty list means the line was understood but has nothing to
 * report. Nothing is remembered from one line to the next.
 */
#include "providers/agents/stream_json.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "providers/agents/decoding_rules.hpp"

namespace dravon::providers::stream_json {

namespace {

using json::Json;

std::unexpected<AdapterError> invalid(std::string message) {
  return std::unexpected(AdapterError::invalid_output(std::move(message)));
}

// Appends a builder's event, or hands back its error.
std::expected<void, AdapterError> push(Events& events,
                                       std::expected<ProviderEvent, AdapterError> event) {
  if (!event) return std::unexpected(std::move(event.error()));
  events.push_back(std::move(*event));
  return {};
}

// Accepts null, so a missing member simply does not match and callers need no check of their own.
bool is_text(const std::string* value, std::string_view text) {
  return value != nullptr && *value == text;
}

std::expected<Events, AdapterError> system_line(const Dialect& dialect, const Json& line) {
  if (!dialect.started_by_any_system_line) {
    const std::string* subtype = json::string_at(line, "subtype");
    if (subtype != nullptr && *subtype != "init") return Events{};
  }
  // Once a line counts as the session start, its id is mandatory: without one the line is an
  // error, not an empty list.
  auto session = adapter::json_required_in(line, "session_id");
  if (!session) return std::unexpected(std::move(session.error()));
  Events events;
  if (auto pushed = push(events, adapter::started(std::move(*session))); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return events;
}

// Only one nesting gives output: an "event" of type "content_block_delta" whose "delta" has type
// "text_delta" and a non-empty "text". Other inner shapes give an empty list, as they are normal
// stream traffic; a line with no "event" object at all is an error.
std::expected<Events, AdapterError> text_delta(const Json& line) {
  const Json* event = json::object_at(line, "event");
  if (event == nullptr) return invalid("Claude 流事件缺少 event");
  if (!is_text(json::string_at(*event, "type"), "content_block_delta")) return Events{};
  const Json* delta = json::object_at(*event, "delta");
  if (delta == nullptr || !is_text(json::string_at(*delta, "type"), "text_delta")) return Events{};
  const std::string* text = json::string_at(*delta, "text");
  if (text == nullptr || text->empty()) return Events{};
  return Events{adapter::output(*text)};
}

// One of the four counts of a per-model usage entry.
std::expected<std::uint64_t, AdapterError> model_count(const Json& entry, std::string_view key) {
  const Json* value = json::member_at(entry, key);
  // A missing count is 0, but one that is present must be valid; a wrong value is reported and not
  // taken as 0.
  if (value == nullptr) return 0;
  // Two checks give two messages: the text "5" has the wrong type, while -1 is a number but not a
  // non-negative integer.
  if (!value->is_number()) return invalid("Claude 用量字段 " + std::string(key) + " 类型无效");
  const auto count = json::as_u64(*value);
  if (!count) return invalid("Claude 用量字段 " + std::string(key) + " 必须是非负整数");
  return *count;
}

// Looks at the four token counts only, so a usage that carries just a model name or a cost counts
// as nothing.
bool counts_anything(const adapter::Usage& usage) {
  return usage.input_tokens != 0 || usage.output_tokens != 0 || usage.cache_read_tokens != 0 ||
         usage.cache_write_tokens != 0;
}

std::expected<void, AdapterError> result_usage(const Json& line, Events& events) {
  // The per-model figures take precedence. Once "modelUsage" is an object, the function returns
  // without reading "usage", even if no model had any tokens, so one line never reports from both.
  if (const Json* by_model = json::object_at(line, "modelUsage")) {
    // Members come in ascending name order; a name is kept exactly as the agent wrote it.
    for (const auto& [name, entry] : by_model->items()) {
      adapter::Usage usage;
      usage.model = name;
      // Paired with `kKeys` by index: the third pointer receives "cacheReadInputTokens".
      // Reordering one array without the other would put counts in the wrong fields with no error.
      std::uint64_t* const counts[] = {&usage.input_tokens, &usage.output_tokens,
                                       &usage.cache_read_tokens, &usage.cache_write_tokens};
      static constexpr std::array<std::string_view, 4> kKeys = {
          "inputTokens", "outputTokens", "cacheReadInputTokens", "cacheCreationInputTokens"};
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        auto count = model_count(entry, kKeys[i]);
        // Events of earlier models may already be in `events` here; the caller drops the list when
        // it gets an error.
        if (!count) return std::unexpected(std::move(count.error()));
        *counts[i] = *count;
      }
      if (counts_anything(usage)) events.emplace_back(std::move(usage));
    }
    return {};
  }
  // A result without usage is valid, so presence is checked before `usage_in` is asked to read it.
  if (json::member_at(line, "usage") == nullptr) return {};
  auto usage = adapter::usage_in(line);
  if (!usage) return std::unexpected(std::move(usage.error()));
  if (counts_anything(std::get<adapter::Usage>(*usage))) events.push_back(std::move(*usage));
  return {};
}

std::expected<ProviderEvent, AdapterError> result_outcome(const Json& line) {
  // Only an explicit true is a failure; a missing "is_error" means the run completed.
  if (json::bool_at(line, "is_error") != true) return adapter::Completed{};
  // Only the integer 429 is a rate limit: "429" and 429.0 are other failures.
  const bool rate_limited = json::i64_at(line, "api_error_status") == 429;
  std::string code = rate_limited ? "claude_rate_limited" : "claude_api_error";
  const std::string* result = json::string_at(line, "result");
  // The agent's own text is used unless it is blank. Trimming serves only this test: the text is
  // passed on as it came, and a result of spaces alone falls through to the fixed messages below.
  if (result != nullptr && !utf8::trim(*result).empty()) {
    return decoding_rules::failure(std::move(code), *result);
  }
  std::string message =
      rate_limited ? "Claude Code 当前额度已用尽，请在额度重置后重试" : "Claude Code 调用失败";
  return adapter::failed(std::move(code), std::move(message));
}

// Usage events come first and the outcome last, so a consumer has the figures before it learns
// that the run is over. A malformed count fails the whole line, outcome included. Without
// `reads_result_details` the line is not inspected and always completes the run.
std::expected<Events, AdapterError> result_line(const Dialect& dialect, const Json& line) {
  if (!dialect.reads_result_details) return Events{adapter::Completed{}};
  Events events;
  if (auto usage = result_usage(line, events); !usage) {
    return std::unexpected(std::move(usage.error()));
  }
  if (auto pushed = push(events, result_outcome(line)); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return events;
}

std::expected<Events, AdapterError> permission_line(const Json& line) {
  auto action = adapter::json_required_in(line, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  auto target = adapter::json_required_in(line, "target");
  if (!target) return std::unexpected(std::move(target.error()));
  // Only a JSON integer is a request id the agent can be answered by; "7" is none.
  const std::optional<std::uint64_t> request_id = json::u64_at(line, "id");
  Events events;
  // The id decides which approval event is built; a missing or unusable id is no error, and the
  // approval is still shown without one.
  auto event = request_id
                   ? adapter::approval_with_id(std::move(*action), std::move(*target), *request_id)
                   : adapter::approval(std::move(*action), std::move(*target));
  if (auto pushed = push(events, std::move(event)); !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return events;
}

std::expected<Events, AdapterError> error_line(const Dialect& dialect, const Json& line) {
  auto message = adapter::json_required_in(line, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  Events events;
  if (auto pushed =
          push(events, decoding_rules::failure(std::string(dialect.error_code), *message));
      !pushed) {
    return std::unexpected(std::move(pushed.error()));
  }
  return events;
}

std::expected<Events, AdapterError> message_line(const Dialect& dialect, const Json& line,
                                                 std::string_view role) {
  auto blocks = content_events(dialect, line, role);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  // The optional separates "no content array" from "blocks with nothing to show". An empty list is
  // returned as it is, so an assistant message holding only skipped blocks does not reach the text
  // lookup below and fail there.
  if (*blocks) return std::move(**blocks);
  if (role != "assistant") return Events{};
  // Without content blocks the assistant's text stands somewhere in the line.
  auto text = adapter::json_required_in(line, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  return Events{adapter::output(std::move(*text))};
}

}  // namespace

std::string compact(const json::Json& value) { return compaction::compact(value, kCompaction); }

std::vector<std::string> with_model(std::span<const std::string_view> fixed,
                                    std::string_view model) {
  std::vector<std::string> arguments(fixed.begin(), fixed.end());
  if (model != "default") {
    arguments.emplace_back("--model");
    arguments.emplace_back(model);
  }
  return arguments;
}

std::vector<std::string> with_resume(std::span<const std::string_view> fixed,
                                     std::string_view model, std::string_view session_id) {
  std::vector<std::string> arguments = with_model(fixed, model);
  arguments.emplace_back("--resume");
  arguments.emplace_back(session_id);
  return arguments;
}

// The prompt is pasted into a ready-made JSON string, so it must be escaped: a raw quote would end
// the string early, and a raw line feed would split the one-line message in two.
std::string user_message(std::string_view prompt) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" +
         adapter::json_escape(prompt) + "\"}]}}\n";
}

std::expected<std::optional<Events>, AdapterError> content_events(const Dialect& dialect,
                                                                  const json::Json& line,
                                                                  std::string_view role) {
  const Json* message = json::member_at(line, "message");
  const Json* content = message == nullptr ? nullptr : json::array_at(*message, "content");
  // Here nullopt says there was nothing to read as blocks, which lets the caller try another
  // source.
  if (content == nullptr) return std::nullopt;
  Events events;
  for (const Json& block : *content) {
    const std::string* kind = json::string_at(block, "type");
    if (kind == nullptr) continue;
    // Starts out as success, so blocks that build no event, such as text in a dialect that hides
    // it, pass the check at the end of the loop.
    std::expected<void, AdapterError> pushed;
    if (*kind == "tool_use") {
      const std::string* name = json::string_at(block, "name");
      // A nameless tool call is skipped and does not fail the line, so the blocks after it are
      // still read.
      if (name == nullptr) continue;
      const Json* input = json::member_at(block, "input");
      pushed = push(events, adapter::tool_call(*name, input == nullptr ? "" : compact(*input)));
    } else if (*kind == "tool_result" && role == "user") {
      // The event gets a fixed label because only the block's "content" is read; nothing here ties
      // the result to the name of its call.
      const Json* output = json::member_at(block, "content");
      pushed =
          push(events, adapter::tool_result("工具", output == nullptr ? "" : compact(*output)));
    } else if (*kind == "text" && dialect.shows_text_blocks) {
      // Unlike a stream delta, an empty text block still gives an output event.
      if (const std::string* text = json::string_at(block, "text")) {
        events.push_back(adapter::output(*text));
      }
    }
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return events;
}

std::expected<std::optional<Events>, AdapterError> content_of(const Dialect& dialect,
                                                              std::string_view line,
                                                              std::string_view role) {
  auto parsed = json::parse(line, json::Duplicates::kKeepLast);
  // Text that is not JSON counts as having no blocks, where `decode` would report an error. An
  // error from building an event is still returned.
  if (!parsed) return std::nullopt;
  return content_events(dialect, *parsed, role);
}

std::expected<Events, AdapterError> decode(const Dialect& dialect, std::string_view line) {
  auto parsed = adapter::parsed_json(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return decode_message(dialect, *parsed);
}

std::expected<Events, AdapterError> decode_message(const Dialect& dialect, const json::Json& line) {
  auto type = adapter::json_required_in(line, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  const std::string& kind = *type;
  if (kind == "system") return system_line(dialect, line);
  if (kind == "assistant" || kind == "user") return message_line(dialect, line, kind);
  if (kind == "stream_event") {
    // Checked before the line is read further, so in a dialect without stream events even one
    // lacking "event" passes quietly.
    if (!dialect.reads_stream_events) return Events{};
    return text_delta(line);
  }
  // A usage line of its own is passed on even with all counts 0; the filter for empty usage
  // applies to "result" lines only.
  if (kind == "usage") {
    auto usage = adapter::usage_in(line);
    if (!usage) return std::unexpected(std::move(usage.error()));
    return Events{std::move(*usage)};
  }
  if (kind == "result") return result_line(dialect, line);
  if (kind == "error") return error_line(dialect, line);
  if (kind == "permission") return permission_line(line);
  // Unknown types are passed over, so a new kind of line does not end the run.
  return Events{};
}

}  // namespace dravon::providers::stream_json
