/*
 * Decodes, checks, cuts, trims and changes the case of UTF-8 text held as bytes. The walks over
 * characters rest on decode_at, which moves the position only on success, so a loop that goes on
 * past a bad byte has to step over it itself. Trimming, cutting and splitting return views into
 * the caller's bytes, which must outlive them. White space and control characters are ranges
 * written here; printability, grapheme extension and full lower-casing come from ICU.
 */
#include "base/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace dravon::utf8 {

std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length; a smaller one is an overlong form. C0 80 decodes to
  // 0, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII, the bulk of most text, eight bytes at a time.
    std::uint64_t word = 0;
    while (pos + sizeof word <= text.size()) {
      // Copied because pos need not be aligned for a 64-bit read.
      std::memcpy(&word, text.data() + pos, sizeof word);
      // A set top bit in one of the eight bytes means non-ASCII. The test is the same for either
      // byte order.
      if ((word & 0x8080808080808080U) != 0) break;
      pos += sizeof word;
    }
    if (pos == text.size()) break;
    // Takes one character, either a non-ASCII one, an ASCII one in front of it, or one of a tail
    // shorter than eight bytes; then the wide steps are tried again.
    if (!decode_at(text, pos)) return false;
  }
  return true;
}

std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so this is always enough.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_at(text, pos);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

// c must be a scalar value, as nothing is checked here: a surrogate would come out as three bytes
// that decode_at refuses.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

namespace {

// Byte offset just past `max_chars` scalar values (or the end of the text).
std::size_t offset_after_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    // An invalid byte counts as one character, as in count_chars, and stepping over it keeps the
    // loop moving.
    if (!decode_at(text, pos)) ++pos;
  }
  return pos;
}

}  // namespace

std::size_t count_chars(std::string_view text) {
  std::size_t pos = 0;
  std::size_t n = 0;
  while (pos < text.size()) {
    if (!decode_at(text, pos)) ++pos;
    ++n;
  }
  return n;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  return text.substr(0, offset_after_chars(text, max_chars));
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  // Also keeps text[end] below within the text.
  if (text.size() <= max_bytes) return text;
  // For "a" and a three-byte character (61 E2 82 AC) with a limit of 3, end moves back from AC
  // over 82 to E2, and only "a" is kept.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string clip(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = offset_after_chars(text, max_chars);
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  // Comes on top of max_chars, so a clipped text is one character longer than the limit.
  out += "\u2026";
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = decode_at(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim(std::string_view text) {
  // Only the ends are read. Going back, a character starts at the nearest byte that is no
  // continuation byte; a stray or broken sequence there is content, as it is going forward.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Goes back over at most four bytes, the longest sequence, so a long run of continuation bytes
    // is not walked again.
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    const auto c = decode_at(text, next);
    // next falls short of end when a stray byte follows a whole character: for 20 80 the decoded
    // space ends at 1, not 2, so both bytes stay.
    if (!c || next != end || !is_white_space(*c)) break;
    end = start;
  }
  // All white space: an empty view at the end of the text, the same as trim_start gives.
  if (end == 0) return text.substr(text.size());
  return trim_start(text.substr(0, end));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = decode_at(text, pos);
    // An invalid byte is no white space, so it starts or continues a word.
    if (!c) ++pos;
    const bool space = c && is_white_space(*c);
    if (space) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // The last word has no white space after it to close it in the loop.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Other members of this category, such as U+00A0, look like a space or like nothing.
      return c == U' ';
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

std::string lower_full(std::string_view text) {
  // ICU takes lengths as int32_t; the halved limit leaves room for the spare bytes added below. A
  // longer text comes back unchanged.
  if (text.empty() || text.size() > INT32_MAX / 2) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                                 &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  const auto source_length = static_cast<int32_t>(text.size());
  // The spare bytes take a little growth, so that a second pass is seldom needed.
  std::string lowered(text.size() + 16, '\0');
  int32_t length =
      ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()),
                           text.data(), source_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU does nothing when handed a failed status, so it is cleared before the second call. The
    // first call has returned the full length needed, which sizes the new buffer exactly.
    status = U_ZERO_ERROR;
    lowered.assign(static_cast<std::size_t>(length), '\0');
    length = ucasemap_utf8ToLower(map.get(), lowered.data(), length, text.data(), source_length,
                                  &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  lowered.resize(static_cast<std::size_t>(length));
  return lowered;
}

}  // namespace dravon::utf8
