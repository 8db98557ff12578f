/*
 * Turns bytes into hexadecimal text and back and checks the form of such text; decode and
 * is_sha256 take either case through digit_value, while the lower-case checks rest on
 * is_lower_digit.
 */
#include "base/hex.hpp"

#include <algorithm>

namespace dravon::hex {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned step a byte from 0x80 up could be negative and index before kDigits;
    // 0xAF gives 10 and 15, so "af".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    // A non-digit comes back as -1, so both halves are tested before the shift; "4g" yields
    // nothing, not a partial result.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool is_lower_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_lower(std::string_view text) {
  for (char c : text) {
    if (!is_lower_digit(c)) return false;
  }
  return true;
}

bool is_lower_sha256(std::string_view text) { return text.size() == 64 && is_lower(text); }

bool is_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return digit_value(c) >= 0; });
}

}  // namespace dravon::hex
