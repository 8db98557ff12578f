#include "base/text_forms.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/proof_headers.hpp"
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

// Three digits always: a shorter escape would take a digit after it as its own.
void append_octal_byte(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// Each character of the text, and whether it is one a person can read as it is: valid UTF-8 and
// printable (the space included), so nothing that moves, hides or breaks the text around it.
template <class Each>
void each_character(std::string_view text, Each each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      pos = start + 1;
      each(start, text.substr(start, 1), false);
      continue;
    }
    each(start, text.substr(start, pos - start), utf8::is_printable(*decoded));
  }
}

// A space that white-space collapsing would drop or join with another: one at either end of the
// text, or one after a space.
bool collapsible_space(std::string_view text, std::size_t at) {
  return text[at] == ' ' && (at == 0 || at + 1 == text.size() || text[at - 1] == ' ');
}

// What a credential masker takes for a secret's name when ':' or '=' follows it (after an optional
// '"' and blanks); "bearer" when a blank follows; the platform's key prefixes wherever they stand.
constexpr std::string_view kSecretNames[] = {
    "token",   "secret",  "password",   "authorization", "credential",
    "api_key", "api-key", "access_key", "access-key",
};
constexpr std::string_view kBearer = "bearer";
constexpr std::string_view kKeyPrefixes[] = {proof_headers::kTaskTokenPrefix,
                                             proof_headers::kBrokerKeyPrefix};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool stands_as_name(std::string_view text, std::size_t after) {
  if (after < text.size() && text[after] == '"') ++after;
  while (after < text.size() && is_blank(text[after])) ++after;
  return after < text.size() && (text[after] == ':' || text[after] == '=');
}

// Where a masker would find a secret's name in the text: the last byte of each such name (an ASCII
// letter or '_'), which a command word writes apart; `any` when one of the names occurs at all.
struct MaskedNames {
  std::vector<bool> last_byte;
  bool any = false;
};

MaskedNames masked_names(std::string_view text) {
  MaskedNames found{std::vector<bool>(text.size(), false)};
  const auto at = [&](std::size_t pos, std::string_view name) {
    return text.size() - pos >= name.size() &&
           utf8::ascii_iequals(text.substr(pos, name.size()), name);
  };
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto mark = [&](std::string_view name, bool masked) {
      found.any = true;
      if (masked) found.last_byte[pos + name.size() - 1] = true;
    };
    for (const std::string_view name : kSecretNames) {
      if (at(pos, name)) mark(name, stands_as_name(text, pos + name.size()));
    }
    if (at(pos, kBearer)) {
      const std::size_t after = pos + kBearer.size();
      mark(kBearer, after < text.size() && is_blank(text[after]));
    }
    for (const std::string_view prefix : kKeyPrefixes) {
      if (at(pos, prefix)) mark(prefix, true);
    }
  }
  return found;
}

bool plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+@%:,").find(c) != std::string_view::npos;
}

// Single quotes around what needs no more, the rest outside them; never two quotes in a row, which
// some shells read as a quote within the quotes.
std::string quoted_word(std::string_view text, const MaskedNames& names) {
  std::string out;
  bool open = false;
  const auto outside = [&](std::string_view piece) {
    if (open) out += '\'';
    open = false;
    out += piece;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\'') {
      outside("\\'");
    } else if (c == ' ' && at > 0 && text[at - 1] == ' ') {
      outside("\" \"");
    } else if (names.last_byte[at]) {
      outside(text.substr(at, 1));  // a letter or '_', the same unquoted
    } else {
      if (!open) out += '\'';
      open = true;
      out += c;
    }
  }
  if (open) out += '\'';
  return out;
}

std::string printf_word(std::string_view text, const MaskedNames& names) {
  std::string out = "\"$(printf '";
  each_character(text, [&](std::size_t at, std::string_view piece, bool shown) {
    const char c = piece.front();
    if (!shown) {
      for (const char byte : piece) append_octal_byte(out, static_cast<unsigned char>(byte));
    } else if (piece.size() > 1) {
      out += piece;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\'' || c == '!' || names.last_byte[at] || (c == '-' && at == 0) ||
               (c == ' ' && at > 0 && text[at - 1] == ' ')) {
      append_octal_byte(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  });
  return out + "')\"";
}

}  // namespace

std::optional<std::string> command_word(std::string_view text) {
  if (text.empty()) return "''";
  if (text.back() == '\n' || text.find('\0') != std::string_view::npos) return std::nullopt;
  const MaskedNames names = masked_names(text);
  if (!names.any && std::all_of(text.begin(), text.end(), plain_byte)) return std::string(text);
  bool readable = true;
  each_character(text,
                 [&](std::size_t, std::string_view, bool shown) { readable = readable && shown; });
  return readable ? quoted_word(text, names) : printf_word(text, names);
}

std::optional<std::string> folder_word(std::string_view path) {
  if (path.ends_with('\n')) return command_word(std::string(path) + "/");
  return command_word(path);
}

std::string shell_word(std::string_view text) { return command_word(text).value_or("''"); }

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_character(text, [&](std::size_t at, std::string_view piece, bool shown) {
    if (piece == "\\") {
      out += "\\\\";
    } else if (piece == " " && collapsible_space(text, at)) {
      out += "\\x20";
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
