/*
 * Small stateless readers over parsed JSON that the ACP decoders share: they look members up,
 * match tags, bound text and wrap events. A lookup on a value of the wrong type answers like a
 * missing member, with null or nullopt, so callers test for absence and not for type at each step.
 * Only required_text turns absence into an error. Both forms of one() and ignored() build the
 * event lists the decoders return.
 */
#include "providers/acp_fields.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace dravon::providers::acp_trace {

using json::Json;

std::unexpected<AdapterError> invalid(std::string message) {
  return std::unexpected(AdapterError::invalid_output(std::move(message)));
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const Json* first_present(const Json& value, Keys keys) {
  for (const std::string_view key : keys) {
    if (const Json* hit = member(value, key)) return hit;
  }
  return nullptr;
}

const Json* dravon_meta(const Json& value) {
  const Json* meta = member(value, "_meta");
  return meta == nullptr ? nullptr : member(*meta, "dravon");
}

std::optional<std::uint64_t> non_negative(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return json::as_u64(*value);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string normalize_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size() + 4);
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (c == '-' || c == '.' || c == '/') {
      out += '_';
    } else if (c >= 'A' && c <= 'Z') {
      // A leading capital gets no underscore, so "EndTurn" and "endTurn" both give "end_turn". A
      // separator before a capital gives two: "session/Update" becomes "session__update".
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Applies the rules of normalize_tag character by character, so the two must change together.
// `normalized` has to be in normal form already, since only `tag` is converted.
bool tag_is(std::string_view tag, std::string_view normalized) {
  std::size_t at = 0;
  const auto next_is = [&](char c) { return at < normalized.size() && normalized[at++] == c; };
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (c == '-' || c == '.' || c == '/') {
      if (!next_is('_')) return false;
    } else if (c >= 'A' && c <= 'Z') {
      if ((i > 0 && !next_is('_')) || !next_is(static_cast<char>(c - 'A' + 'a'))) return false;
    } else if (!next_is(c)) {
      return false;
    }
  }
  // Refuses a tag that ends early: "tool_call" uses up 9 of the 16 characters of
  // "tool_call_update".
  return at == normalized.size();
}

std::optional<std::string_view> text_view_at(const Json& value, Keys keys) {
  for (const std::string_view key : keys) {
    const Json* hit = member(value, key);
    // An empty or non-string value does not end the search, unlike in first_present: {"sessionId":
    // "", "session_id": "a"} yields "a".
    if (hit != nullptr && hit->is_string() && !hit->get_ref<const std::string&>().empty()) {
      return std::string_view(hit->get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

std::optional<std::string> text_at(const Json& value, Keys keys) {
  if (const auto text = text_view_at(value, keys)) return std::string(*text);
  return std::nullopt;
}

std::expected<std::string, AdapterError> required_text(const Json& value, Keys keys) {
  if (auto text = text_at(value, keys)) return std::move(*text);
  // The error lists every accepted spelling, as in "sessionId/session_id".
  std::string names;
  for (const std::string_view key : keys) {
    if (!names.empty()) names += '/';
    names += key;
  }
  return invalid("ACP 事件缺少字段 " + names);
}

std::string bounded(std::string_view text) {
  return std::string(utf8::truncate_chars(text, kMaxMessageChars));
}
std::string bounded_payload(std::string_view text) {
  return std::string(utf8::truncate_chars(text, kMaxPayloadChars));
}
std::string bounded_tool_name(std::string_view text) {
  return std::string(utf8::truncate_chars(text, kMaxToolNameChars));
}

std::vector<ProviderEvent> one(ProviderEvent event) {
  std::vector<ProviderEvent> events;
  events.push_back(std::move(event));
  return events;
}

Events one(std::expected<ProviderEvent, AdapterError> event) {
  // The error moves on unchanged, so a caller can wrap a fallible event constructor directly.
  if (!event) return std::unexpected(std::move(event.error()));
  return one(std::move(*event));
}

// The list holds one Ignored event and is not empty.
std::vector<ProviderEvent> ignored() { return one(ProviderEvent(adapter::Ignored{})); }

}  // namespace dravon::providers::acp_trace
