/*
 * Turns the text of an agent's output into ProviderEvent values, and sums or classifies what a run
 * reports. A line is parsed under a size budget, fields are found by name at any depth, and the
 * builder functions check and mask the values before placing them in an event. Short fields such
 * as tool names and codes go through safe_metadata, which refuses what is too long, while free
 * text is redacted without a limit here. Failures come back as AdapterError values, and a builder
 * that fails yields no partial event. The functions share no mutable state.
 */
#include "providers/events.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "base/utf8.hpp"
#include "providers/approval_rules.hpp"
#include "providers/redact.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::adapter {

namespace {

// The first key present decides, even when its value is bad; no key gives 0.
std::expected<std::uint64_t, AdapterError> usage_counter(const json::Json& value,
                                                         std::span<const std::string_view> keys) {
  // The order of the keys outranks their place in the document. With "input_tokens" before
  // "prompt_tokens", the value {"usage":{"prompt_tokens":5},"input_tokens":7} gives 7, because
  // each key is searched through the whole tree before the next is tried.
  for (const std::string_view key : keys) {
    const json::Json* hit = find_json_field(value, key);
    if (hit == nullptr) continue;
    if (!hit->is_number()) {
      return std::unexpected(
          AdapterError::invalid_output("用量字段 " + std::string(key) + " 类型无效"));
    }
    // A number such as -1 fails the event instead of counting as 0, so a malformed report is not
    // mistaken for an empty one.
    const auto count = json::as_u64(*hit);
    if (!count) {
      return std::unexpected(
          AdapterError::invalid_output("用量字段 " + std::string(key) + " 必须是非负整数"));
    }
    return *count;
  }
  return 0;
}

std::expected<Approval, AdapterError> approval_base(std::string action, std::string target) {
  Approval event;
  // Judged on the raw action and target, before masking and shortening could remove the pattern
  // that makes the command dangerous.
  event.human_approval_required = task_human_approval_required(action, target);
  auto safe_action = safe_metadata("action", action);
  if (!safe_action) return std::unexpected(std::move(safe_action.error()));
  event.action = std::move(*safe_action);
  // An action that is too long is an error, but a target that is too long is only cut, so a long
  // command still produces an approval event.
  event.target = safe_approval_target(target);
  return event;
}

}  // namespace

// Only these two alternatives end a run's event sequence; a new final event type has to be added
// here as well.
bool is_terminal(const ProviderEvent& event) {
  return std::holds_alternative<Completed>(event) || std::holds_alternative<Failed>(event);
}

std::expected<json::Json, AdapterError> parsed_json(std::string_view line) {
  // A line of many tiny values would otherwise make a tree dozens of times its size.
  constexpr std::size_t kMinTreeBytes = 4U << 20U;
  auto parsed = json::parse_bounded(line, json::Duplicates::kKeepLast,
                                    std::max(4 * line.size(), kMinTreeBytes));
  if (parsed) return std::move(*parsed);
  const json::ParseError& error = parsed.error();
  // The reader names input that ended inside a value "EOF while parsing ..."; a well-formed line
  // refused for the size of its tree is a data error; anything else is malformed text.
  const char* category = error.message.starts_with("EOF")                   ? "Eof"
                         : error.message == json::kValuesTooLargeForTheText ? "Data"
                                                                            : "Syntax";
  // Reports the category, the position and the frame size, but none of the line's own text, which
  // could hold private content.
  return std::unexpected(AdapterError::invalid_output(
      std::string("提供商输出不是有效 JSON（category=") + category + ", line=" +
      std::to_string(error.position.line) + ", column=" + std::to_string(error.position.column) +
      ", frame_bytes=" + std::to_string(line.size()) + "）"));
}

// An object's own key wins over nested ones, so looking for "id" in {"a":{"id":1},"id":2} finds 2.
// Otherwise the search goes depth first in iteration order and stops at the first hit, even if
// that is null. The pointer refers into `value` and must not outlive it; nullptr means the key is
// nowhere.
const json::Json* find_json_field(const json::Json& value, std::string_view key) {
  if (value.is_object()) {
    const auto own = value.find(std::string(key));
    if (own != value.end()) return &*own;
    for (const auto& [name, member] : value.items()) {
      if (const json::Json* hit = find_json_field(member, key)) return hit;
    }
    return nullptr;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (const json::Json* hit = find_json_field(element, key)) return hit;
    }
  }
  return nullptr;
}

std::expected<std::string, AdapterError> json_required(std::string_view line,
                                                       std::string_view key) {
  auto value = parsed_json(line);
  if (!value) return std::unexpected(std::move(value.error()));
  // Safe to return although the parsed tree ends here, because json_required_in gives back a
  // string of its own.
  return json_required_in(*value, key);
}

// Booleans and numbers are turned into text, so a numeric id 42 comes back as "42". An empty
// string, null, object or array is an error, as is a missing key; only the first hit is looked at,
// and a usable value deeper in the tree does not replace a bad one.
std::expected<std::string, AdapterError> json_required_in(const json::Json& value,
                                                          std::string_view key) {
  const json::Json* hit = find_json_field(value, key);
  if (hit != nullptr) {
    if (hit->is_boolean()) return std::string(hit->get<bool>() ? "true" : "false");
    if (hit->is_number()) return json::dump_compact(*hit);
    if (hit->is_string() && !hit->get_ref<const std::string&>().empty()) {
      return hit->get<std::string>();
    }
  }
  return std::unexpected(AdapterError::invalid_output("事件缺少或无效 " + std::string(key)));
}

std::string json_escape(std::string_view text) {
  const std::string quoted = json::dump_compact(json::Json(std::string(text)));
  // Drops the quotes that the JSON form puts around a string, leaving text to be placed between
  // quotes the caller writes.
  return quoted.substr(1, quoted.size() - 2);
}

std::string json_escape_in_script(std::string_view text) {
  std::string value = json_escape(text);
  // Each pass writes one "_" escaped per hit; overlapping hits ("__DRAVON__DRAVON_") need more.
  while (value.find("__DRAVON_") != std::string::npos) {
    replace_all(value, "__DRAVON_", "\\u005f_DRAVON_");
  }
  return value;
}

// The limit applies to the raw value in bytes and leads to an error, not to a shortened value. The
// name is used only in the error message.
std::expected<std::string, AdapterError> safe_metadata(std::string_view name,
                                                       std::string_view value) {
  if (value.size() > kMaxMetadataBytes) {
    return std::unexpected(AdapterError::invalid_output(std::string(name) + " 超过元数据长度限制"));
  }
  return redact(value);
}

std::string truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8::truncate_bytes(text, max_bytes));
}

std::string safe_approval_target(std::string_view target) {
  // Redaction comes before the cut: cutting first could split a secret so that the remaining half
  // is no longer recognised.
  return truncate_utf8_bytes(redact(target), kMaxMetadataBytes);
}

// The path is returned exactly as given, because a masked or shortened path would name another
// file. What cannot be kept unchanged within the rules is refused.
std::expected<std::string, AdapterError> safe_structured_file_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxStructuredPathBytes || !free_of_controls(path)) {
    return std::unexpected(AdapterError::invalid_output("ACP 结构化文件路径无效或超过长度限制"));
  }
  return std::string(path);
}

std::expected<ProviderEvent, AdapterError> started(std::string session_id) {
  auto id = safe_metadata("session", session_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return Started{std::move(*id)};
}

// An overlong code or message makes this return an error instead of a Failed event, so a caller
// has to handle that case too.
std::expected<ProviderEvent, AdapterError> failed(std::string code, std::string message) {
  auto safe_code = safe_metadata("code", code);
  if (!safe_code) return std::unexpected(std::move(safe_code.error()));
  auto safe_message = safe_metadata("message", message);
  if (!safe_message) return std::unexpected(std::move(safe_message.error()));
  return Failed{std::move(*safe_code), std::move(*safe_message)};
}

std::expected<ProviderEvent, AdapterError> tool_call(std::string tool, std::string input) {
  auto name = safe_metadata("tool", tool);
  if (!name) return std::unexpected(std::move(name.error()));
  // No list of paths is given here, which keeps a call without structured paths distinct from one
  // whose list is empty.
  return ToolCall{std::move(*name), redact(input), std::nullopt};
}

std::expected<ProviderEvent, AdapterError> tool_call_with_structured_file_paths(
    std::string tool, std::string input, std::vector<std::string> paths) {
  auto name = safe_metadata("tool", tool);
  if (!name) return std::unexpected(std::move(name.error()));
  // All paths are checked before the event is built, and one bad path refuses the whole call. The
  // check leaves them unchanged, so the originals can be moved in.
  for (const std::string& path : paths) {
    if (auto ok = safe_structured_file_path(path); !ok) return std::unexpected(ok.error());
  }
  return ToolCall{std::move(*name), redact(input), std::move(paths)};
}

std::expected<ProviderEvent, AdapterError> tool_result(std::string tool, std::string output_text) {
  auto name = safe_metadata("tool", tool);
  if (!name) return std::unexpected(std::move(name.error()));
  return ToolResult{std::move(*name), redact(output_text)};
}

namespace {

// The masked text, and the agent's own when masking changed it.
std::pair<std::string, std::optional<std::string>> masked_and_own(std::string text) {
  std::optional<std::string> masked = masked_if_any(text);
  // The comparison has to come before text is moved from. When masking changed nothing, the second
  // part stays empty, so that the same text is not stored twice.
  if (!masked || *masked == text) return {std::move(text), std::nullopt};
  return {std::move(*masked), std::move(text)};
}

}  // namespace

// The first field holds the masked text and the second the unmasked original, present only when
// the two differ. Code that shows or stores the event must choose between them deliberately.
ProviderEvent output(std::string text) {
  auto [masked, own] = masked_and_own(std::move(text));
  return Output{std::move(masked), std::move(own)};
}
// Keeps only the redacted text, unlike output and thinking, so the original cannot be recovered
// from the event.
ProviderEvent plan(std::string text) { return Plan{redact(text)}; }
ProviderEvent thinking(std::string text) {
  auto [masked, own] = masked_and_own(std::move(text));
  return Thinking{std::move(masked), std::move(own)};
}
ProviderEvent progress_summary(std::string text) { return ProgressSummary{redact(text)}; }

// For prompts that carry no request number; request_id, option_id and paths keep their defaults.
std::expected<ProviderEvent, AdapterError> approval(std::string action, std::string target) {
  auto event = approval_base(std::move(action), std::move(target));
  if (!event) return std::unexpected(std::move(event.error()));
  return std::move(*event);
}

std::expected<ProviderEvent, AdapterError> approval_with_id(std::string action, std::string target,
                                                            std::uint64_t request_id) {
  auto event = approval_base(std::move(action), std::move(target));
  if (!event) return std::unexpected(std::move(event.error()));
  event->request_id = request_id;
  return std::move(*event);
}

std::expected<ProviderEvent, AdapterError> approval_acp(std::string action, std::string target,
                                                        std::uint64_t request_id,
                                                        std::optional<std::string> option_id,
                                                        std::vector<std::string> paths) {
  auto event = approval_base(std::move(action), std::move(target));
  if (!event) return std::unexpected(std::move(event.error()));
  // Each path is replaced by its redacted form, so a path in which something was masked no longer
  // names the original file. One that is too long fails the whole approval.
  for (std::string& path : paths) {
    auto safe = safe_metadata("path", path);
    if (!safe) return std::unexpected(std::move(safe.error()));
    path = std::move(*safe);
  }
  event->request_id = request_id;
  // Passed on without redaction or a length check, since it has to match the option the agent
  // offered when the answer is written.
  event->option_id = std::move(option_id);
  event->paths = std::move(paths);
  return std::move(*event);
}

std::expected<ProviderEvent, AdapterError> usage(std::string_view line) {
  auto value = parsed_json(line);
  if (!value) return std::unexpected(std::move(value.error()));
  return usage_in(*value);
}

std::expected<ProviderEvent, AdapterError> usage_in(const json::Json& line) {
  Usage event;
  // More lenient than the counters below: a value that is blank or not a string moves on to the
  // next key, and without a usable one the model keeps its default.
  for (const std::string_view key : {"model", "model_id", "modelId"}) {
    const json::Json* hit = find_json_field(line, key);
    if (hit == nullptr || !hit->is_string()) continue;
    const std::string_view trimmed = utf8::trim(hit->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    event.model = std::string(trimmed);
    break;
  }
  // Within each list the earlier spelling wins when several are present, so reordering the names
  // changes which value is read.
  static constexpr std::string_view kInput[] = {"input_tokens", "inputTokens", "prompt_tokens",
                                                "promptTokens"};
  static constexpr std::string_view kOutput[] = {"output_tokens", "outputTokens",
                                                 "completion_tokens", "completionTokens"};
  static constexpr std::string_view kCacheRead[] = {
      "cached_input_tokens", "cachedInputTokens",       "cache_read_tokens",
      "cacheReadTokens",     "cache_read_input_tokens", "cacheReadInputTokens"};
  static constexpr std::string_view kCacheWrite[] = {"cache_write_tokens", "cacheWriteTokens",
                                                     "cache_creation_input_tokens",
                                                     "cacheCreationInputTokens"};
  static constexpr std::string_view kCost[] = {"cost_micros", "costMicros"};
  struct Counter {
    std::uint64_t* field;
    std::span<const std::string_view> keys;
  };
  // The entries point into the local event, so the loop below fills its fields directly; the table
  // must not be used after the event is returned.
  const std::array<Counter, 5> counters = {{
      {&event.input_tokens, kInput},
      {&event.output_tokens, kOutput},
      {&event.cache_read_tokens, kCacheRead},
      {&event.cache_write_tokens, kCacheWrite},
      {&event.cost_micros, kCost},
  }};
  // One bad counter refuses the whole event. Absent counters become 0, so a line with no usage
  // fields still gives a valid event of zeros.
  for (const Counter& counter : counters) {
    auto count = usage_counter(line, counter.keys);
    if (!count) return std::unexpected(std::move(count.error()));
    *counter.field = *count;
  }
  return event;
}

// Adds every Usage event in full and skips other kinds: two events with 100 and 150 input tokens
// give 250. Sums stop at the largest value instead of wrapping to a small one, and the model is
// not part of the totals.
UsageTotals collect_usage(const std::vector<ProviderEvent>& events) {
  UsageTotals totals;
  for (const ProviderEvent& event : events) {
    const auto* u = std::get_if<Usage>(&event);
    if (u == nullptr) continue;
    totals.input_tokens = saturating_add(totals.input_tokens, u->input_tokens);
    totals.output_tokens = saturating_add(totals.output_tokens, u->output_tokens);
    totals.cache_read_tokens = saturating_add(totals.cache_read_tokens, u->cache_read_tokens);
    totals.cache_write_tokens = saturating_add(totals.cache_write_tokens, u->cache_write_tokens);
    totals.cost_micros = saturating_add(totals.cost_micros, u->cost_micros);
  }
  return totals;
}

// The exit code is tested before the text: 137 is 128 plus signal 9, the usual shell code for a
// killed process, and 124 is what the timeout command returns. After that the first matching word
// group wins, so "failed to parse auth file" is classed as authentication.
ClassifiedError classify_error(std::int32_t exit_code, std::string_view stderr_bytes) {
  const std::string text = lossy_utf8(stderr_bytes);
  const std::string lower = utf8::ascii_lower(text);
  // Searches the lowered copy, so the words passed in must be lower-case. They also match inside
  // longer words, as "auth" does in "OAuth".
  const auto contains = [&lower](std::string_view word) {
    return lower.find(word) != std::string::npos;
  };
  ErrorClass error_class = ErrorClass::kOther;
  if (exit_code == 137) {
    error_class = ErrorClass::kKilled;
  } else if (exit_code == 124) {
    error_class = ErrorClass::kTimeout;
  } else if (contains("auth") || contains("unauthorized") || contains("bearer")) {
    error_class = ErrorClass::kAuthentication;
  } else if (contains("parse") || contains("invalid output")) {
    error_class = ErrorClass::kParse;
  }
  // Redacts the text in its original case; the lowered copy serves only for matching.
  return {error_class, redact(text)};
}

}  // namespace dravon::providers::adapter
