#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravon::hex {

// Value of one hexadecimal digit of either case; -1 for any other character.
[[nodiscard]] int digit_value(char c);

// Lower-case hexadecimal of the bytes.
[[nodiscard]] std::string encode(std::string_view bytes);

// Decodes hexadecimal digits of either case; nullopt for an odd length or another character.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

// True for '0'-'9' and 'a'-'f'.
[[nodiscard]] bool is_lower_digit(char c);

// True when every character is a lower-case hexadecimal digit (also for the empty text).
[[nodiscard]] bool is_lower(std::string_view text);

// True for exactly 64 characters of '0'-'9' and 'a'-'f'.
[[nodiscard]] bool is_lower_sha256(std::string_view text);

// True for exactly 64 hexadecimal digits of either case.
[[nodiscard]] bool is_sha256(std::string_view text);

}  // namespace dravon::hex
