/*
 * Builds the text of a tabular result or an error, as one envelope for scripts or as plain lines
 * for people. Messages, column names and cells are first masked by the redaction functions and
 * then escaped, through json_string in the envelope and terminal_text in the human form, which
 * share one escaping loop. Masking comes first because it splits words at white space: a newline
 * already turned into an escape would no longer separate a secret from the word before it.
 */
#include "core/render.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "core/redaction.hpp"

namespace dravon::cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The text with each character a terminal would act on (C0, DEL, C1) or that reorders what it
// shows (a bidirectional control) as a \u escape, which is also that character in JSON; a byte
// that is not UTF-8 stands for U+FFFD. `special` may write a character its own way first.
template <class Special>
void append_escaped(std::string& out, std::string_view text, Special special) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      ++pos;
      out += "\uFFFD";
      continue;
    }
    const char32_t c = *decoded;
    // A true result means `special` has already written the character; `pos` is past it, so the
    // loop just moves on.
    if (special(c)) continue;
    if (utf8::is_control(c) || text_forms::is_bidi_control(c)) {
      out += "\\u";
      // Four hex digits, high one first: U+202E gives 2, 0, 2, e. They are enough because the
      // controls and bidirectional controls all lie below U+10000.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

// A text of the human form as the terminal receives it.
std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // No character gets a form of its own here, so quotes and backslashes stay single and a cell
  // holding JSON remains readable as JSON.
  append_escaped(out, text, [](char32_t) { return false; });
  return out;
}

// A cell past the last column gets no name, which makes redact_cell mask it whole.
std::optional<std::string_view> column_at(const ApiResponse& response, std::size_t index) {
  if (index < response.columns.size()) return response.columns[index];
  return std::nullopt;
}

void append_padded(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  const std::size_t chars = utf8::count_chars(text);
  // The check also keeps the unsigned subtraction from wrapping when the text is wider than the
  // column.
  if (chars < width) out.append(width - chars, ' ');
}

std::string json_envelope_data(const ApiResponse& response) {
  std::string out = "{\"schema\":";
  out += json_string(kEnvelopeSchema);
  out += ",\"ok\":true,\"data\":{\"columns\":[";
  for (std::size_t j = 0; j < response.columns.size(); ++j) {
    if (j > 0) out += ',';
    out += json_string(redact(response.columns[j]));
  }
  out += "],\"rows\":[";
  for (std::size_t r = 0; r < response.rows.size(); ++r) {
    if (r > 0) out += ',';
    out += '[';
    const auto& row = response.rows[r];
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j > 0) out += ',';
      // The column's name is passed unmasked, since redact_cell decides by it. json_string does
      // the escaping itself; terminal_text before it would have its backslashes doubled.
      out += json_string(redact_cell(column_at(response, j), row[j]));
    }
    out += ']';
  }
  out += "],\"message\":";
  out += json_string(redact(response.message));
  out += "}}";
  return out;
}

std::string human_table(const ApiResponse& response) {
  // Without columns only the message is shown, and any rows are left out.
  if (response.columns.empty()) return terminal_text(redact(response.message));
  const std::size_t ncols = response.columns.size();
  // Cells are redacted and escaped once; the same text sets the width and is printed.
  std::vector<std::vector<std::string>> cells;
  cells.reserve(response.rows.size());
  std::vector<std::size_t> widths(ncols);
  for (std::size_t j = 0; j < ncols; ++j) widths[j] = utf8::count_chars(response.columns[j]);
  for (const auto& row : response.rows) {
    auto& shown = cells.emplace_back();
    for (std::size_t j = 0; j < row.size(); ++j) {
      shown.push_back(terminal_text(redact_cell(column_at(response, j), row[j])));
      if (j < ncols) widths[j] = std::max(widths[j], utf8::count_chars(shown.back()));
    }
  }

  std::string out;
  for (std::size_t j = 0; j < ncols; ++j) {
    if (j > 0) out += "  ";
    append_padded(out, terminal_text(redact(response.columns[j])), widths[j]);
  }
  out += '\n';
  // Columns "id" and "name" over a row "1", "alice" get widths 2 and 5, so the rule is "--", two
  // spaces, "-----".
  for (std::size_t j = 0; j < ncols; ++j) {
    if (j > 0) out += "  ";
    out.append(widths[j], '-');
  }
  for (const auto& row : cells) {
    out += '\n';
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (j > 0) out += "  ";
      if (j < ncols) {
        append_padded(out, row[j], widths[j]);
      } else {
        // Surplus cells have no width to be padded to.
        out += row[j];
      }
    }
  }
  if (!response.message.empty()) {
    out += '\n';
    out += terminal_text(redact(response.message));
  }
  return out;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, [&out](char32_t c) {
    switch (c) {
      case U'"':
        out += "\\\"";
        return true;
      case U'\\':
        out += "\\\\";
        return true;
      case U'\t':
        out += "\\t";
        return true;
      case U'\n':
        out += "\\n";
        return true;
      case U'\r':
        out += "\\r";
        return true;
      default:
        return false;
    }
  });
  out += '"';
  return out;
}

std::string render_response(const ApiResponse& response, bool json) {
  return json ? json_envelope_data(response) : human_table(response);
}

std::string render_parse_error(const CliError& error) {
  return terminal_text(error.code) + "\uFF1A" + terminal_text(redact(error.message));
}

std::string render_error(const CliError& error, bool json) {
  if (!json) {
    return "错误 [" + terminal_text(error.code) + "] " + terminal_text(redact(error.message));
  }
  std::string out = "{\"schema\":";
  out += json_string(kEnvelopeSchema);
  out += ",\"ok\":false,\"error\":{\"code\":";
  out += json_string(error.code);
  out += ",\"message\":";
  out += json_string(redact(error.message));
  out += ",\"exit\":";
  // A bare JSON number, unlike the quoted code.
  out += std::to_string(error.exit);
  out += "}}";
  return out;
}

}  // namespace dravon::cli
