#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>

// Small checks and counts that several provider rules share.
namespace dravon::providers::adapter {

// Valid UTF-8 without a control character (U+0000..U+001F, U+007F..U+009F).
[[nodiscard]] bool free_of_controls(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Every occurrence of `from` replaced by `to`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Whether `part` occurs in `text`.
[[nodiscard]] inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether any of `parts` occurs in `text`.
[[nodiscard]] inline bool contains_any(std::string_view text,
                                       std::span<const std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [text](std::string_view part) { return contains(text, part); });
}
[[nodiscard]] inline bool contains_any(std::string_view text,
                                       std::initializer_list<std::string_view> parts) {
  return contains_any(text, std::span<const std::string_view>(parts.begin(), parts.size()));
}

// a + b, held at the largest value instead of wrapping.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace dravon::providers::adapter
