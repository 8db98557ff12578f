/*
 * Builds the OpenCode command line and decodes its JSON output lines into provider events. decode
 * parses a line once and decode_message chooses by type; the tool and step branches prefer the
 * line's part object to the line itself. Counters are strict: a malformed value under a deciding
 * key refuses the whole line instead of counting as zero. No state is kept between lines, and no
 * line type yields Completed, so a finished step reports usage only.
 */
#include "providers/agents/opencode.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "providers/agents/command_line.hpp"
#include "providers/agents/compaction.hpp"
#include "providers/agents/decoding_rules.hpp"

namespace dravon::providers::opencode {

namespace {

using adapter::AdapterError;
using adapter::ProviderEvent;
using decoding_rules::Events;
using decoding_rules::one;
using json::Json;

constexpr std::string_view kDefaultTool = "tool";
constexpr compaction::Style kToolText{4000, compaction::Marker::kNone, compaction::Strings::kBare};

// The tool's name: `tool`, else `name`, each only as a non-empty string.
std::optional<std::string> text_field(const Json& object) {
  for (const std::string_view name : {"tool", "name"}) {
    const std::string* text = json::string_at(object, name);
    // An empty tool does not end the search, unlike in decoding_rules::first_string:
    // {"tool":"","name":"bash"} gives "bash".
    if (text != nullptr && !text->empty()) return *text;
  }
  return std::nullopt;
}

std::string compact_json(const Json* value, std::string_view fallback) {
  // Only an absent member takes the fallback; one that holds null is compacted like any other
  // value.
  if (value == nullptr) return std::string(fallback);
  return compaction::compact(*value, kToolText);
}

// The first of the members that is present, whatever its value.
const Json* first_present(std::initializer_list<std::pair<const Json*, std::string_view>> places) {
  for (const auto& [object, name] : places) {
    // A null in an earlier place wins over a filled later one. The result points into the caller's
    // JSON, which must outlive it.
    if (const Json* value = json::member_at(*object, name)) return value;
  }
  return nullptr;
}

// The first key present decides; its value must be an integer of at least 0.
std::expected<std::optional<std::uint64_t>, AdapterError> nonnegative_number(
    const Json& object, std::initializer_list<std::string_view> keys,
    std::string_view reported_name = {}) {
  for (const std::string_view key : keys) {
    const Json* value = json::member_at(object, key);
    if (value == nullptr) continue;
    // No later key can rescue a bad value: {"input":-1,"inputTokens":5} is an error, where
    // decoding_rules::first_count would give 5.
    if (const auto count = json::as_u64(*value)) return count;
    // A nested key is reported by its path, such as "cache.read" instead of "read".
    const std::string_view name = reported_name.empty() ? key : reported_name;
    return std::unexpected(
        AdapterError::invalid_output("OpenCode 用量字段 " + std::string(name) + " 必须是非负整数"));
  }
  return std::nullopt;
}

const Json& part_of(const Json& line) {
  // The result refers into line, so line must outlive it; without a part the fields are sought on
  // the line itself.
  const Json* part = json::member_at(line, "part");
  return part != nullptr ? *part : line;
}

Events tool_use(const Json& line) {
  const Json& part = part_of(line);
  std::string tool = text_field(part).value_or(std::string(kDefaultTool));
  const Json* state_member = json::member_at(part, "state");
  // Without a state the part serves as one, so a status directly on the part is honoured.
  const Json& state = state_member != nullptr ? *state_member : part;
  const Json* input = first_present({{&state, "input"}, {&part, "input"}, {&part, "parameters"}});
  std::vector<ProviderEvent> events;
  auto call = adapter::tool_call(tool, compact_json(input, "已调用工具"));
  if (!call) return std::unexpected(std::move(call.error()));
  events.push_back(std::move(*call));
  const std::string* status = json::string_at(state, "status");
  // A completed call has its result on the same line, giving two events, call first. Letter case
  // is ignored, and any other status gives the call alone. If the result cannot be built, the call
  // is dropped with it.
  if (status != nullptr && utf8::ascii_iequals(*status, "completed")) {
    const Json* output = first_present({{&state, "output"}, {&part, "output"}, {&part, "content"}});
    auto result = adapter::tool_result(std::move(tool), compact_json(output, "工具执行完成"));
    if (!result) return std::unexpected(std::move(result.error()));
    events.push_back(std::move(*result));
  }
  return events;
}

Events decode_tool_result(const Json& line) {
  const Json& part = part_of(line);
  const Json* output = first_present({{&part, "output"}, {&part, "content"}});
  auto result = adapter::tool_result(text_field(part).value_or(std::string(kDefaultTool)),
                                     compact_json(output, "工具执行完成"));
  if (!result) return std::unexpected(std::move(result.error()));
  return std::vector<ProviderEvent>{std::move(*result)};
}

// A counter read in the counter object and then, validated in any case, under a root key.
std::expected<std::uint64_t, AdapterError> counter_with_root(
    const Json& counters, std::initializer_list<std::string_view> keys, const Json& root,
    std::string_view root_key) {
  auto own = nonnegative_number(counters, keys);
  if (!own) return std::unexpected(std::move(own.error()));
  // The root key is checked even when the counters already gave a value, so
  // {"tokens":{"input":12},"input_tokens":-1} is an error. With a valid root value of 50 the
  // result is 12, and an own 0 would also win over it.
  auto at_root = nonnegative_number(root, {root_key});
  if (!at_root) return std::unexpected(std::move(at_root.error()));
  return own->value_or(at_root->value_or(0));
}

// A cache counter: the listed keys, else the `cache` object's `read` or `write` that the
// published agent writes.
std::expected<std::uint64_t, AdapterError> cache_counter(
    const Json& counters, std::initializer_list<std::string_view> keys, std::string_view nested) {
  auto own = nonnegative_number(counters, keys);
  if (!own) return std::unexpected(std::move(own.error()));
  // This asks whether a key was found, not whether it is nonzero:
  // {"cacheRead":0,"cache":{"read":9}} gives 0.
  if (*own) return **own;
  const Json* cache = json::member_at(counters, "cache");
  if (cache == nullptr) return 0;
  // The joined name is a temporary that lasts until the call returns, long enough because the
  // error text copies it.
  auto inner = nonnegative_number(*cache, {nested}, "cache." + std::string(nested));
  if (!inner) return std::unexpected(std::move(inner.error()));
  return inner->value_or(0);
}

Events step_finish(const Json& root) {
  const Json* part = json::member_at(root, "part");
  // Counters come from the part's tokens, else the line's tokens, else the line itself; the first
  // one present is taken whole, so the two tokens members are never mixed.
  const Json* counters = part != nullptr ? json::member_at(*part, "tokens") : nullptr;
  if (counters == nullptr) counters = json::member_at(root, "tokens");
  if (counters == nullptr) counters = &root;
  adapter::Usage usage;
  if (const std::string* model = json::string_at(root, "model")) usage.model = *model;
  // Evaluated in this order, which decides the error reported first.
  auto input =
      counter_with_root(*counters, {"input", "inputTokens", "input_tokens"}, root, "input_tokens");
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = counter_with_root(*counters, {"output", "outputTokens", "output_tokens"}, root,
                                  "output_tokens");
  if (!output) return std::unexpected(std::move(output.error()));
  auto cache_read = cache_counter(
      *counters, {"cacheRead", "cacheReadTokens", "cached_input_tokens", "cache_read_tokens"},
      "read");
  if (!cache_read) return std::unexpected(std::move(cache_read.error()));
  auto cache_write = cache_counter(
      *counters,
      {"cacheWrite", "cacheWriteTokens", "cache_creation_input_tokens", "cache_write_tokens"},
      "write");
  if (!cache_write) return std::unexpected(std::move(cache_write.error()));
  auto cost = counter_with_root(*counters, {"costMicros", "cost_micros"}, root, "cost_micros");
  if (!cost) return std::unexpected(std::move(cost.error()));
  // Filled only after all five counters passed, so a refused line leaves no partial usage.
  usage.input_tokens = *input;
  usage.output_tokens = *output;
  usage.cache_read_tokens = *cache_read;
  usage.cache_write_tokens = *cache_write;
  usage.cost_micros = *cost;
  return std::vector<ProviderEvent>{std::move(usage)};
}

}  // namespace

std::vector<std::string> start(std::string_view model, std::string_view) {
  return command_line::with_model({"run", "--format", "json"}, model);
}

std::vector<std::string> resume(std::string_view model, std::string_view session_id) {
  // start ignores its second argument, so an empty one serves, and a resumed run keeps the flags
  // of a new one.
  return command_line::with_session(start(model, {}), "--session", session_id);
}

Events decode(std::string_view text) {
  // One parse serves the type and every member read after it.
  auto parsed = adapter::parsed_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return decode_message(*parsed);
}

Events decode_message(const Json& line) {
  auto type = adapter::json_required_in(line, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  const auto required = [&line](std::string_view key) {
    return adapter::json_required_in(line, key);
  };
  if (*type == "text") {
    auto content = required("text");
    if (!content) return std::unexpected(std::move(content.error()));
    return std::vector<ProviderEvent>{adapter::output(std::move(*content))};
  }
  if (*type == "tool_use") return tool_use(line);
  if (*type == "tool_result") return decode_tool_result(line);
  if (*type == "step_start") {
    // Each step_start reports the session, so a run that prints several gives started more than
    // once.
    auto session = required("sessionID");
    if (!session) return std::unexpected(std::move(session.error()));
    return one(adapter::started(std::move(*session)));
  }
  if (*type == "step_finish") return step_finish(line);
  if (*type == "error") {
    auto message = required("message");
    if (!message) return std::unexpected(std::move(message.error()));
    return one(adapter::failed("opencode_error", std::move(*message)));
  }
  // Unknown types are passed over rather than refused, so a new kind of line does not stop
  // decoding.
  return std::vector<ProviderEvent>{adapter::Ignored{}};
}

}  // namespace dravon::providers::opencode
