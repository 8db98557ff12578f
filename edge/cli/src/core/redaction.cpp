#include "core/redaction.hpp"

#include <cstddef>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace dravon::cli {
namespace {

// What word redaction does to one word of the input.
struct WordEdit {
  std::size_t begin = 0;  // byte range of the word in the input
  std::size_t end = 0;
  enum class Kind { kKeep, kMaskWhole, kMaskValue, kBearer } kind = Kind::kKeep;
  std::size_t value_begin = 0;  // kMaskValue: first byte after the '='
};

std::vector<WordEdit> plan_redaction(std::string_view text) {
  static constexpr std::string_view kSecretNames[] = {
      "token", "password", "secret", "bearer", "authorization", "credential", "api_key",
  };
  std::vector<WordEdit> edits;
  bool pending_mask = false;
  for (std::string_view word : utf8::split_white_space(text)) {
    WordEdit edit;
    edit.begin = static_cast<std::size_t>(word.data() - text.data());
    edit.end = edit.begin + word.size();
    if (pending_mask) {
      pending_mask = false;
      edit.kind = WordEdit::Kind::kMaskWhole;
      edits.push_back(edit);
      continue;
    }
    const std::string lower = utf8::ascii_lower(word);
    for (std::string_view name : kSecretNames) {
      if (lower.size() > name.size() && lower.starts_with(name) && lower[name.size()] == '=') {
        edit.kind = WordEdit::Kind::kMaskValue;
        edit.value_begin = edit.begin + name.size() + 1;
        break;
      }
    }
    if (edit.kind == WordEdit::Kind::kKeep && lower == "bearer") {
      edit.kind = WordEdit::Kind::kBearer;
      pending_mask = true;
    }
    edits.push_back(edit);
  }
  return edits;
}

bool column_names_secret(std::string_view column) {
  std::string normalised;
  for (char c : utf8::ascii_lower(column)) {
    if (c != '-' && c != '_') normalised.push_back(c);
  }
  for (std::string_view suffix : {"token", "password", "secret", "credential"}) {
    if (normalised.ends_with(suffix)) return true;
  }
  return normalised == "apikey" || normalised == "authorization";
}

// Marks which bytes of a valid JSON text lie inside string literals (quotes excluded).
std::vector<bool> string_content_map(std::string_view json_text) {
  std::vector<bool> inside(json_text.size(), false);
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
      continue;
    }
    inside[i] = true;
  }
  return inside;
}

bool is_json_delimiter(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// Masks bytes [begin, end) of a JSON text without touching its structure: every run of string
// content becomes the marker, every bare scalar (number, true, false, null) the marker as a
// string; quotes, brackets, colons and commas stay.
void mask_json_span(std::string_view text, const std::vector<bool>& inside, std::size_t begin,
                    std::size_t end, std::string& out) {
  std::size_t i = begin;
  while (i < end) {
    if (inside[i]) {
      while (i < end && inside[i]) ++i;
      out += kRedactedMarker;
    } else if (is_json_delimiter(text[i])) {
      out.push_back(text[i++]);
    } else {
      while (i < end && !inside[i] && !is_json_delimiter(text[i])) ++i;
      out += '"';
      out += kRedactedMarker;
      out += '"';
    }
  }
}

std::string apply(std::string_view text, const std::vector<WordEdit>& edits,
                  const std::vector<bool>* json_inside) {
  std::string out;
  out.reserve(text.size());
  auto mask = [&](std::size_t begin, std::size_t end) {
    if (json_inside != nullptr) {
      mask_json_span(text, *json_inside, begin, end, out);
    } else {
      out += kRedactedMarker;
    }
  };
  for (std::size_t n = 0; n < edits.size(); ++n) {
    const WordEdit& e = edits[n];
    if (n > 0) out.push_back(' ');
    switch (e.kind) {
      case WordEdit::Kind::kKeep:
        out.append(text.substr(e.begin, e.end - e.begin));
        break;
      case WordEdit::Kind::kMaskWhole:
        mask(e.begin, e.end);
        break;
      case WordEdit::Kind::kMaskValue:
        out.append(text.substr(e.begin, e.value_begin - e.begin));
        if (json_inside == nullptr) {
          out += kRedactedMarker;
        } else {
          // The marker takes the value's place inside its string; whatever structure the
          // rest of the word held is kept, masked.
          out += kRedactedMarker;
          std::size_t i = e.value_begin;
          while (i < e.end && (*json_inside)[i]) ++i;
          mask_json_span(text, *json_inside, i, e.end, out);
        }
        break;
      case WordEdit::Kind::kBearer:
        out += "Bearer";
        break;
    }
  }
  return out;
}

bool crosses_json_structure(const std::vector<WordEdit>& edits, const std::vector<bool>& inside) {
  for (const WordEdit& e : edits) {
    std::size_t from = e.kind == WordEdit::Kind::kMaskWhole   ? e.begin
                       : e.kind == WordEdit::Kind::kMaskValue ? e.value_begin
                                                              : e.end;
    for (std::size_t i = from; i < e.end; ++i) {
      if (!inside[i]) return true;
    }
  }
  return false;
}

}  // namespace

std::string redact(std::string_view text) { return apply(text, plan_redaction(text), nullptr); }

std::string redact_cell(std::optional<std::string_view> column, std::string_view cell) {
  if (!column || column_names_secret(*column)) return std::string(kRedactedMarker);
  const std::vector<WordEdit> edits = plan_redaction(cell);
  const auto first = cell.find_first_not_of(" \t\r\n");
  const bool may_be_json = first != std::string_view::npos &&
                           (cell[first] == '{' || cell[first] == '[' || cell[first] == '"');
  if (may_be_json && json::parse(cell, json::Duplicates::kKeepLast)) {
    const std::vector<bool> inside = string_content_map(cell);
    if (crosses_json_structure(edits, inside)) return apply(cell, edits, &inside);
  }
  return apply(cell, edits, nullptr);
}

}  // namespace dravon::cli
