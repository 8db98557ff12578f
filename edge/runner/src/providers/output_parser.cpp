#include "providers/output_parser.hpp"

#include <array>
#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "providers/acp_trace.hpp"
#include "providers/json_rpc.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::adapter {

namespace {

const json::Json* member(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_if_text(const json::Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* string_member(const json::Json& object, const char* key) {
  return string_if_text(member(object, key));
}

// The update kind of a session notification: the first present of three members when it is a
// text, else the one member's name of a single-member object.
std::optional<std::string_view> update_kind(const json::Json& update) {
  for (const char* key : {"sessionUpdate", "session_update", "type"}) {
    const json::Json* value = member(update, key);
    if (value == nullptr) continue;
    if (value->is_string()) return std::string_view(value->get_ref<const std::string&>());
    break;
  }
  if (update.is_object() && update.size() == 1) return std::string_view(update.begin().key());
  return std::nullopt;
}

// The session an answer names: the first string met by a deep search for "threadId", else for
// "sessionId", else for "id", each search taking the first member of its name that it meets. The
// three searches are made in one walk, which stops once the outcome is settled.
class AnswerSessionSearch {
 public:
  std::optional<std::string> in(const json::Json& result) {
    walk(result);
    for (const json::Json* hit : hits_) {
      if (hit != nullptr && hit->is_string()) return hit->get<std::string>();
    }
    return std::nullopt;
  }

 private:
  static constexpr std::array<const char*, 3> kKeys = {"threadId", "sessionId", "id"};

  // Whether a search not yet ended could still change the outcome.
  [[nodiscard]] bool settled() const {
    for (const json::Json* hit : hits_) {
      if (hit == nullptr) return false;
      if (hit->is_string()) return true;
    }
    return true;
  }

  void walk(const json::Json& value) {
    if (value.is_object()) {
      for (std::size_t k = 0; k < kKeys.size(); ++k) {
        if (hits_[k] != nullptr) continue;
        const auto own = value.find(kKeys[k]);
        if (own != value.end()) hits_[k] = &*own;
      }
    } else if (!value.is_array()) {
      return;
    }
    for (const json::Json& child : value) {
      if (settled()) return;
      walk(child);
    }
  }

  std::array<const json::Json*, 3> hits_{};
};

std::unexpected<AdapterError> not_utf8() {
  return std::unexpected(AdapterError::invalid_output("输出不是有效 UTF-8"));
}

// A line after the end: in the JSON modes it is read here, once, as any other line; nothing
// when it cannot be read as the agent's protocol.
std::optional<LineDecoder::Result> decode_late(const LineDecoder& decode, ParseMode mode,
                                               std::string_view line) {
  if (mode == ParseMode::kRawLines) return decode(line);
  auto parsed = decode.read(line);
  if (!parsed) return std::nullopt;
  return decode(line, *parsed);
}

// What a limit of `per_window` allows over `held`, saturating.
std::uint64_t allowance(std::uint64_t per_window, std::chrono::nanoseconds held) {
  const long double windows = std::chrono::duration<long double>(held) / kRateWindow;
  const long double amount = windows * static_cast<long double>(per_window);
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  return amount >= static_cast<long double>(kMost) ? kMost : static_cast<std::uint64_t>(amount);
}

// A window's count past its limit is paid from what is owed, when enough is; the count then
// stays at the limit.
bool within(std::uint64_t& count, std::uint64_t limit, std::uint64_t& owed) {
  if (count <= limit) return true;
  const std::uint64_t excess = count - limit;
  if (excess > owed) return false;
  owed -= excess;
  count = limit;
  return true;
}

}  // namespace

void ParseState::held_back(std::chrono::nanoseconds held) {
  if (held < kHeldBackAtLeast) return;
  owed_events = saturating_add(owed_events, allowance(kMaxWindowEvents, held));
  owed_bytes = saturating_add(owed_bytes, allowance(kMaxWindowBytes, held));
}

std::expected<ParseResult, AdapterError> ParseState::parse(const LineDecoder& decode,
                                                           ParseMode mode,
                                                           bool tolerate_after_terminal,
                                                           std::string_view bytes) {
  return parse(decode, mode, tolerate_after_terminal, bytes, std::chrono::steady_clock::now());
}

std::expected<ParseResult, AdapterError> ParseState::parse(
    const LineDecoder& decode, ParseMode mode, bool tolerate_after_terminal, std::string_view bytes,
    std::chrono::steady_clock::time_point now) {
  ParseResult result;
  if (auto ok = parse_into(decode, mode, tolerate_after_terminal, bytes, now, result); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return result;
}

std::expected<void, AdapterError> ParseState::parse_into(const LineDecoder& decode, ParseMode mode,
                                                         bool tolerate_after_terminal,
                                                         std::string_view bytes,
                                                         std::chrono::steady_clock::time_point now,
                                                         ParseResult& out) {
  if (!window_started || now - *window_started >= kRateWindow) {
    window_started = now;
    window_events = 0;
    window_bytes = bytes.size();
  } else {
    window_bytes = saturating_add(window_bytes, bytes.size());
  }
  if (!within(window_bytes, kMaxWindowBytes, owed_bytes)) {
    return std::unexpected(AdapterError::output_limit());
  }
  const std::size_t responses_before = out.responses.size();
  auto ok = parse_lines(decode, mode, tolerate_after_terminal, bytes, out);
  if (!ok) {
    // The events of the lines before the failing one stay: the agent's text among them still
    // goes out before the failure. No answer of them is acted upon.
    out.responses.erase(out.responses.begin() + static_cast<std::ptrdiff_t>(responses_before),
                        out.responses.end());
  }
  return ok;
}

std::expected<void, AdapterError> ParseState::parse_lines(const LineDecoder& decode, ParseMode mode,
                                                          bool tolerate_after_terminal,
                                                          std::string_view bytes,
                                                          ParseResult& result) {
  const std::size_t limit = mode == ParseMode::kRawLines ? kMaxRawLineBytes : kMaxJsonLineBytes;

  // Cut the whole chunk into lines before interpreting any, so a line over the limit rejects the
  // chunk. Only a line continued from an earlier chunk needs a copy.
  std::string joined;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = bytes.find('\n', start);
    if (newline == std::string_view::npos) break;
    const std::string_view piece = bytes.substr(start, newline - start);
    const std::size_t length = (lines.empty() ? partial.size() : 0) + piece.size();
    if (length > limit) return std::unexpected(AdapterError::output_line_limit(length, limit));
    if (lines.empty() && !partial.empty()) {
      joined = std::move(partial);
      partial.clear();
      joined.append(piece);
      lines.emplace_back(joined);
    } else {
      lines.push_back(piece);
    }
    start = newline + 1;
  }
  const std::string_view rest = bytes.substr(start);
  if (partial.size() + rest.size() > limit) {
    return std::unexpected(AdapterError::output_line_limit(partial.size() + rest.size(), limit));
  }
  partial.append(rest);

  if (result.events.empty()) result.events.reserve(lines.size());
  for (const std::string_view raw_line : lines) {
    // The JSON reader refuses a line that is not UTF-8, so in the JSON modes only a line it
    // refused needs the check (trimming takes whole characters, so the trimmed line is UTF-8
    // exactly when the line is).
    if (mode == ParseMode::kRawLines && !utf8::is_valid(raw_line)) return not_utf8();
    // A plain-text line is the agent's text as printed, its white space included.
    const std::string_view line = mode == ParseMode::kRawLines ? raw_line : utf8::trim(raw_line);
    if (terminal) {
      // The run's outcome is decided: a later ending of the same turn (Codex prints `error`,
      // then the failed `turn/completed`) or a line that reports nothing leaves it as it is, and
      // so does a line that is not the agent's protocol at all (a process the agent left behind
      // may share its output); anything else is output after the end.
      std::optional<LineDecoder::Result> read = decode_late(decode, mode, line);
      if (!read) continue;
      LineDecoder::Result& late = *read;
      if (!late) {
        if (tolerate_after_terminal) return std::unexpected(std::move(late.error()));
        return std::unexpected(AdapterError::terminal_output());
      }
      for (const ProviderEvent& event : *late) {
        if (!is_terminal(event) && !std::holds_alternative<Ignored>(event)) {
          return std::unexpected(AdapterError::terminal_output());
        }
      }
      continue;
    }
    if (mode == ParseMode::kRawLines) {
      if (auto ok = decode_line(decode, line, result); !ok) return std::unexpected(ok.error());
    } else {
      if (auto ok = interpret_json(decode, mode, line, result); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return {};
}

std::expected<void, AdapterError> ParseState::count_events(std::uint64_t count) {
  window_events = saturating_add(window_events, count);
  if (!within(window_events, kMaxWindowEvents, owed_events)) {
    return std::unexpected(AdapterError::event_limit());
  }
  return {};
}

std::expected<void, AdapterError> ParseState::decode_line(const LineDecoder& decode,
                                                          std::string_view line,
                                                          ParseResult& result) {
  auto events = decode(line);
  if (!events) return std::unexpected(std::move(events.error()));
  return add_events(std::move(*events), result);
}

std::expected<void, AdapterError> ParseState::decode_line(const LineDecoder& decode,
                                                          std::string_view line,
                                                          const json::Json& value,
                                                          ParseResult& result) {
  auto events = decode(line, value);
  if (!events) return std::unexpected(std::move(events.error()));
  return add_events(std::move(*events), result);
}

std::expected<void, AdapterError> ParseState::add_events(std::vector<ProviderEvent> events,
                                                         ParseResult& result) {
  if (auto ok = count_events(events.size()); !ok) return ok;
  for (ProviderEvent& event : events) {
    terminal = terminal || is_terminal(event);
    result.events.push_back(std::move(event));
  }
  return {};
}

bool ParseState::repeated_final_update(const json::Json& value, const json::Json* method_member) {
  const std::string* method = string_if_text(method_member);
  if (method == nullptr || (*method != "session/update" && *method != "session/notification")) {
    return false;
  }
  const json::Json* params_member = member(value, "params");
  const json::Json& params = params_member != nullptr ? *params_member : value;
  const json::Json* update_member = member(params, "update");
  const json::Json& update = update_member != nullptr ? *update_member : params;
  const auto kind = update_kind(update);
  if (!kind || (*kind != "tool_call_update" && *kind != "toolCallUpdate")) return false;
  const std::string* status = string_member(update, "status");
  if (status == nullptr || (*status != "completed" && *status != "failed" && *status != "error")) {
    return false;
  }
  const std::string* tool_call_id = string_member(update, "toolCallId");
  if (tool_call_id == nullptr) tool_call_id = string_member(update, "tool_call_id");
  if (tool_call_id == nullptr) return false;
  const std::string* session = string_member(params, "sessionId");
  if (session == nullptr) session = string_member(params, "session_id");
  std::string key = session != nullptr ? *session : std::string();
  key += '\0';
  key += *tool_call_id;
  return !settled_tool_calls.insert(std::move(key)).second;
}

bool ParseState::replayed_update(const json::Json* method_member) const {
  if (!session_request.replays_history || session_answered) return false;
  const std::string* method = string_if_text(method_member);
  if (method == nullptr) return false;
  return acp_trace::tag_is(*method, "session_update") ||
         acp_trace::tag_is(*method, "session_notification");
}

std::expected<void, AdapterError> ParseState::interpret_json(const LineDecoder& decode,
                                                             ParseMode mode, std::string_view line,
                                                             ParseResult& result) {
  auto parsed = decode.read(line);
  if (!parsed)
    return utf8::is_valid(line) ? std::unexpected(std::move(parsed.error())) : not_utf8();
  const json::Json& value = *parsed;
  // The conversation a load replays was reported, and checked, when it first happened.
  const json::Json* method = member(value, "method");
  if (mode == ParseMode::kAcp && replayed_update(method)) return {};
  if (mode == ParseMode::kAcp && repeated_final_update(value, method)) return {};
  if (method != nullptr) return decode_line(decode, line, value, result);
  const json::Json* id_member = member(value, "id");
  const auto id = id_member != nullptr ? json::as_u64(*id_member) : std::nullopt;
  if (!id) return decode_line(decode, line, value, result);
  if (const json::Json* error = member(value, "error")) {
    return std::unexpected(AdapterError::invalid_output(json_rpc_error_reason(*error)));
  }
  const json::Json* rpc_result = member(value, "result");
  if (rpc_result == nullptr || (mode == ParseMode::kAcp && *id == 3)) {
    return decode_line(decode, line, value, result);
  }
  RpcResponse response{*id, std::nullopt};
  if (mode == ParseMode::kAcp && *id == 2) {
    // A load's answer names no session (a deep search would take some option's "id"): the
    // session is then the one the request named.
    session_answered = true;
    const std::string* named = string_member(*rpc_result, "sessionId");
    response.session_id = named != nullptr ? std::optional(*named) : session_request.session_id;
  } else {
    response.session_id = AnswerSessionSearch().in(*rpc_result);
  }
  if (mode == ParseMode::kAcp && *id == 2 && response.session_id) {
    auto event = started(*response.session_id);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto ok = count_events(1); !ok) return ok;
    result.events.push_back(std::move(*event));
  }
  if (const std::string* model = string_member(*rpc_result, "model")) {
    const std::string_view trimmed = utf8::trim(*model);
    if (!trimmed.empty()) {
      auto safe = safe_metadata("model", trimmed);
      if (!safe) return std::unexpected(std::move(safe.error()));
      if (auto ok = count_events(1); !ok) return ok;
      result.events.emplace_back(Model{std::move(*safe)});
    }
  }
  result.responses.push_back(std::move(response));
  return {};
}

}  // namespace dravon::providers::adapter
