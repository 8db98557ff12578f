/*
 * Makes display text from a JSON value in two steps: the value becomes a string, then cut alone
 * applies the limit and the marker.
 */
#include "providers/agents/compaction.hpp"

#include "base/utf8.hpp"
#include "providers/text_rules.hpp"

namespace dravon::providers::compaction {

std::string cut(std::string_view text, std::size_t limit, Marker marker) {
  if (marker == Marker::kEllipsis) return utf8::clip(text, limit);
  return std::string(utf8::truncate_chars(text, limit));
}

std::string compact(const json::Json& value, Style style) {
  if (value.is_string() && style.strings == Strings::kBare) {
    const std::string& text = value.get_ref<const std::string&>();
    // The reader admits only valid UTF-8; a value built elsewhere may not be.
    if (utf8::is_valid(text)) return cut(text, style.limit, style.marker);
    return cut(adapter::lossy_utf8(text), style.limit, style.marker);
  }
  // Quoted strings end here too, so quotes and escapes use up the limit: "abc" at limit 4 keeps
  // the opening quote and three letters.
  return cut(json::dump_compact(value), style.limit, style.marker);
}

std::string compact(const json::Json* value, Style style) {
  if (value == nullptr) return compact(json::Json(nullptr), style);
  return compact(*value, style);
}

}  // namespace dravon::providers::compaction
