#include "base/text_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace dravon::text_forms {
namespace {

bool is_hex_digit(char c, HexCase hex_case) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  return hex_case == HexCase::kEitherCase && c >= 'A' && c <= 'F';
}

void append_code_point(std::string& out, char32_t c) {
  out += "\\u{";
  char buffer[8];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(c), 16);
  (void)ec;  // eight digits hold every 32-bit value
  out.append(buffer, end);
  out += '}';
}

}  // namespace

bool is_uuid(std::string_view text, HexCase hex_case) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex_digit(text[i], hex_case)) return false;
  }
  return true;
}

bool is_uuid_v7(std::string_view text) {
  return is_uuid(text, HexCase::kEitherCase) && text[14] == '7' &&
         std::string_view("89abAB").find(text[19]) != std::string_view::npos;
}

std::optional<std::string> canonical_uuid_v7(std::string_view text) {
  if (!is_uuid_v7(text)) return std::nullopt;
  return utf8::ascii_lower(text);
}

std::expected<std::vector<std::string>, PathRefusal> relative_components(std::string_view text) {
  std::vector<std::string> components;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const bool leading = std::exchange(first, false);
    if (piece.empty() || (piece == "." && !leading)) continue;
    if (piece == "." || piece == "..") return std::unexpected(PathRefusal::kDotSegment);
    components.emplace_back(piece);
  }
  if (components.empty()) return std::unexpected(PathRefusal::kEmpty);
  return components;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

void append_debug_escaped(std::string& out, std::string_view text, NulForm nul) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = U'\uFFFD';
    if (const auto decoded = utf8::decode_at(text, pos)) {
      c = *decoded;
    } else {
      pos = start + 1;  // a stray byte stands for the replacement character
    }
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        if (nul == NulForm::kBackslashZero) {
          out += "\\0";
          continue;
        }
        break;
      default:
        break;
    }
    if (!utf8::is_printable(c) || utf8::is_grapheme_extend(c)) {
      append_code_point(out, c);
    } else {
      utf8::append(out, c);
    }
  }
}

std::string debug_quoted(std::string_view text, NulForm nul) {
  std::string out = "\"";
  append_debug_escaped(out, text, nul);
  out += '"';
  return out;
}

namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

// Each character of the text, and whether it is one a person can read as it is: valid UTF-8 and
// not a control character.
template <class Each>
void each_character(std::string_view text, Each each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      pos = start + 1;
      each(text.substr(start, 1), false);
      continue;
    }
    each(text.substr(start, pos - start), !utf8::is_control(*decoded));
  }
}

}  // namespace

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@%:,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  bool readable = true;
  each_character(text, [&](std::string_view, bool shown) { readable = readable && shown; });
  std::string out;
  if (readable) {
    out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  each_character(text, [&](std::string_view piece, bool shown) {
    if (!shown) {
      for (const char c : piece) append_hex_byte(out, static_cast<unsigned char>(c));
    } else if (piece == "'" || piece == "\\") {
      out += "\\" + std::string(piece);
    } else {
      out += piece;
    }
  });
  return out + "'";
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_character(text, [&](std::string_view piece, bool shown) {
    if (piece == "\\") {
      out += "\\\\";
    } else if (shown) {
      out += piece;
    } else if (piece == "\n") {
      out += "\\n";
    } else if (piece == "\t") {
      out += "\\t";
    } else {
      for (const char c : piece) append_hex_byte(out, static_cast<unsigned char>(c));
    }
  });
  return out;
}

}  // namespace dravon::text_forms
