/*
 * Checks and rewrites text byte by byte; the UTF-8 walks rely on utf8::decode_at moving the
 * position past each code point it decodes.
 */
#include "providers/text_rules.hpp"

#include "base/utf8.hpp"

namespace dravon::providers::adapter {

bool free_of_controls(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_at(text, pos);
    if (!c || utf8::is_control(*c)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (utf8::decode_at(bytes, pos)) {
      out.append(bytes, start, pos - start);
    } else {
      out += "\xEF\xBF\xBD";
      // Going on one byte after the failed start gives a U+FFFD per bad byte: "a\xFF\xFEb" becomes
      // a, two U+FFFD, b.
      pos = start + 1;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(from, start);
    if (hit == std::string::npos) break;
    out.append(text, start, hit - start);
    out += to;
    // Inserted text is not searched again: "aaa" with "aa" to "b" gives "ba". `from` must not be
    // empty, as its length moves the search on.
    start = hit + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

}  // namespace dravon::providers::adapter
