/*
 * Decodes the token counters an agent reports and the response that closes a prompt. Both
 * usage_events and decode_prompt_response read counters through decode_usage, which drops an
 * all-zero report. The response is read in order: error, usage, declared outcome, stop reason.
 * Events gather in a local list on the way, so an error at a later step discards those already
 * gathered. The DV agent's failure code also switches on its own metadata, for the usage source
 * and for the outcome.
 */
#include "providers/acp_prompt_answer.hpp"

#include <utility>

namespace dravon::providers::acp_trace {

using json::Json;

namespace {

// Where a DV agent's turn usage sits below `holder`'s metadata; null when it names none.
std::expected<const Json*, AdapterError> dravon_turn_usage(const Json* holder) {
  if (holder == nullptr) return nullptr;
  const Json* meta = member(*holder, "_meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  const Json* dravon = member(*meta, "dravon");
  if (dravon == nullptr) return nullptr;
  // From here on a malformed value is an error and no longer counts as absent. A JSON null is
  // present and no object, so it fails as well.
  if (!dravon->is_object()) return invalid("ACP dravon 用量元数据必须是对象");
  const Json* turn = member(*dravon, "turnUsage");
  if (turn == nullptr) return nullptr;
  if (!turn->is_object()) return invalid("ACP dravon turnUsage 必须是对象");
  return turn;
}

// Compares exact spellings without normalising, so "Succeeded" gives nullopt, which
// decode_prompt_response reports as an error.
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

std::expected<std::uint64_t, AdapterError> counter(const Json& usage, Keys keys) {
  const Json* hit = first_present(usage, keys);
  // Absent means zero, but a present value that as_u64 refuses is an error. The first spelling
  // present decides: inputTokens 10 beside input_tokens 7 counts as 10.
  if (hit == nullptr) return 0;
  if (auto value = json::as_u64(*hit)) return *value;
  return invalid("ACP 用量字段必须是非负整数");
}

}  // namespace

// The result is a plain number: a usage object with none of these spellings gives 0.
std::expected<std::uint64_t, AdapterError> optional_u64(const Json& usage) {
  return counter(usage, {"cachedWriteTokens", "cacheWriteTokens", "cache_write_tokens",
                         "cache_creation_input_tokens"});
}

std::expected<std::optional<ProviderEvent>, AdapterError> decode_usage(const Json& value) {
  const Json* inner = member(value, "usage");
  // Accepts both a holder with a "usage" member and the counters themselves: {"usage":
  // {"inputTokens": 120}} and {"inputTokens": 120} read the same.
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
  // A model name alone does not make an event, since the model is read only after this check.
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

Events usage_events(const Json& value, bool completes) {
  auto usage = decode_usage(value);
  if (!usage) return std::unexpected(std::move(usage.error()));
  std::vector<ProviderEvent> events;
  // With all counters zero and `completes` false the list stays empty; with `completes` true it
  // still holds Completed.
  if (*usage) events.push_back(std::move(**usage));
  if (completes) events.emplace_back(adapter::Completed{});
  return events;
}

Events decode_prompt_response(const Json& message, std::string_view failure_code) {
  // An error member is looked at first, so any result beside it is not read.
  if (const Json* error = member(message, "error")) {
    const Json* text = member(*error, "message");
    const std::string reason =
        text != nullptr && text->is_string() ? text->get<std::string>() : "ACP 提示请求失败";
    return one(adapter::failed(std::string(failure_code), bounded(reason)));
  }
  const Json* result = member(message, "result");
  if (result == nullptr) return invalid("ACP 提示响应缺少 result");
  const bool dv_agent = failure_code == kDvAgentCode;

  // For the DV agent the source is the turnUsage in the result's own metadata, then the one in the
  // metadata of result.usage, then the result itself as for other agents. Only the chosen object
  // is read; counters are not added up across places.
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
      // businessOutcome hides taskOutcome when both are present, even if its value turns out to be
      // invalid.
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
  // "endTurn" becomes "end_turn" and completes the turn. Another reason, such as "maxTokens",
  // becomes a failure naming "max_tokens".
  const std::string normalized = normalize_tag(*stop);
  if (normalized == "end_turn" || normalized == "completed" || normalized == "success") {
    events.emplace_back(adapter::Completed{});
    return events;
  }
  auto failure =
      adapter::failed(std::string(failure_code), bounded("ACP 执行未正常完成：" + normalized));
  if (!failure) return std::unexpected(std::move(failure.error()));
  // The failure comes after any usage and outcome, so a turn that stops abnormally still reports
  // its tokens.
  events.push_back(std::move(*failure));
  return events;
}

}  // namespace dravon::providers::acp_trace
