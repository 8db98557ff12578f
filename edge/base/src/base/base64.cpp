/*
 * Converts bytes to and from base64 in the standard and URL-safe alphabets. Both directions move
 * bits through an integer, 24 at a time when encoding and 6 at a time when decoding. The reverse
 * tables are built at compile time from the same character strings the encoder indexes, so the two
 * directions cannot disagree. Decoding checks lengths and padding first, then characters, then
 * leftover bits.
 */
#include "base/base64.hpp"

#include <array>

namespace dravon::base64 {

namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> make_table(std::string_view chars) {
  std::array<int, 256> table{};
  // -1 marks characters outside the alphabet, '=' among them.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Plain char may be signed, so the cast keeps the index from going negative.
    table[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr auto kStandardTable = make_table(kStandardChars);
constexpr auto kUrlTable = make_table(kUrlChars);

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const bool pad = padding != Padding::kForbidden;
  const std::string_view chars = alphabet == Alphabet::kStandard ? kStandardChars : kUrlChars;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with four zero bits: "M" (0x4D) gives 19
    // and 16, so "TQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  const auto& table = alphabet == Alphabet::kStandard ? kStandardTable : kUrlTable;
  std::size_t pad_count = 0;
  // Strips at most two, so "T===" leaves "T=", whose '=' the table lookup rejects.
  while (pad_count < text.size() && pad_count < 2 && text[text.size() - 1 - pad_count] == '=') {
    ++pad_count;
  }
  const std::string_view body = text.substr(0, text.size() - pad_count);
  if (pad_count > 0) {
    if (padding == Padding::kForbidden) return std::nullopt;
    if (text.size() % 4 != 0) return std::nullopt;
  } else if (padding == Padding::kRequired && text.size() % 4 != 0) {
    return std::nullopt;
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  if (pad_count > 0 && (body.size() % 4) + pad_count != 4) return std::nullopt;

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (char ch : body) {
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Old bits may shift out at the top; at most 12 pending bits are ever needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero so that each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace dravon::base64
