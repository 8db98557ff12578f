#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravon::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid(std::string_view text);

// Decodes one scalar value at `pos`, advancing it; nullopt (and pos unchanged) on invalid input.
[[nodiscard]] std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos);

// Decodes the whole text; nullopt when it is not valid UTF-8.
[[nodiscard]] std::optional<std::u32string> decode(std::string_view text);

void append(std::string& out, char32_t c);
[[nodiscard]] std::string encode(std::u32string_view text);

// Number of Unicode scalar values (the text must be valid UTF-8; invalid bytes count one each).
[[nodiscard]] std::size_t count_chars(std::string_view text);

// The first `max_chars` scalar values, cut silently.
[[nodiscard]] std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// At most `max_bytes` bytes, cut back to a character boundary.
[[nodiscard]] std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The text unchanged when it has at most `max_chars` scalar values; otherwise its first
// `max_chars` scalar values followed by "…".
[[nodiscard]] std::string clip(std::string_view text, std::size_t max_chars);

// The Unicode White_Space property: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// Control characters U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] bool is_control(char32_t c);

// Removes White_Space from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// Removes White_Space from the front only; an invalid byte ends the white space.
[[nodiscard]] std::string_view trim_start(std::string_view text);

// Splits at runs of White_Space; no empty words.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// Only 'A'..'Z' change.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// Unicode properties from ICU.
// Printable unless the general category is Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs (U+0020 is printable).
[[nodiscard]] bool is_printable(char32_t c);
[[nodiscard]] bool is_grapheme_extend(char32_t c);
// The full lower-case mapping of the root locale (one character may become several, as "İ"
// becomes "i̇"); ill-formed bytes pass through unchanged.
[[nodiscard]] std::string lower_full(std::string_view text);

}  // namespace dravon::utf8
