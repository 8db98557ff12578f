#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

// The display text of a tool's input or output as the agents' decoders show it: a JSON value made
// into one compact text, cut by characters. The agents differ only in the three knobs of `Style`.
namespace dravon::providers::compaction {

// How a JSON string value stands in the text: its own characters, or its JSON form with quotes
// and escapes (so "abc" becomes 5 characters).
enum class Strings : std::uint8_t { kBare, kQuoted };

// What follows a text that was cut: "…" (U+2026), or nothing.
enum class Marker : std::uint8_t { kEllipsis, kNone };

struct Style {
  std::size_t limit = 0;  // in Unicode scalar values
  Marker marker = Marker::kEllipsis;
  Strings strings = Strings::kBare;
};

// The value's text cut to the style: a string bare or quoted; anything else (null, booleans,
// numbers, arrays, objects) its compact JSON, object members in ascending byte order of their
// names. Invalid UTF-8 inside strings is shown as U+FFFD. Never fails.
[[nodiscard]] std::string compact(const json::Json& value, Style style);

// As above; an absent value is shown as JSON null.
[[nodiscard]] std::string compact(const json::Json* value, Style style);

// The text whole when it has at most `limit` characters; otherwise its first `limit` characters,
// followed by the marker.
[[nodiscard]] std::string cut(std::string_view text, std::size_t limit, Marker marker);

}  // namespace dravon::providers::compaction
