#include "base/text_forms.hpp"

#include <cstdint>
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

}  // namespace dravon::text_forms
