#pragma once

#include <cstdint>
#include <limits>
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

// a + b, held at the largest value instead of wrapping.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace dravon::providers::adapter
