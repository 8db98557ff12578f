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
    const std::string lower = utf8::ascii_lower(word);
    if (pending_mask) {
      // In a run of scheme words the credential is the first word after the run.
      if (lower != "bearer") {
        pending_mask = false;
        edit.kind = WordEdit::Kind::kMaskWhole;
      } else {
        edit.kind = WordEdit::Kind::kBearer;
      }
      edits.push_back(edit);
      continue;
    }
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

// What each byte of a valid JSON text is.
enum class JsonByte : unsigned char { kStructure, kValue, kKey };

// Classifies the bytes of a valid JSON text: the contents of member names (quotes excluded),
// the contents of string values, and everything else.
std::vector<JsonByte> classify_json(std::string_view json_text) {
  std::vector<JsonByte> kinds(json_text.size(), JsonByte::kStructure);
  std::vector<char> open;   // the enclosing '{' and '['
  bool expect_key = false;  // inside an object, before a member's ':'
  bool in_string = false;
  bool escaped = false;
  JsonByte string_kind = JsonByte::kValue;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        continue;
      }
      kinds[i] = string_kind;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_kind = expect_key ? JsonByte::kKey : JsonByte::kValue;
        break;
      case '{':
        open.push_back(c);
        expect_key = true;
        break;
      case '[':
        open.push_back(c);
        expect_key = false;
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        expect_key = false;
        break;
      case ':':
        expect_key = false;
        break;
      case ',':
        expect_key = !open.empty() && open.back() == '{';
        break;
      default:
        break;
    }
  }
  return kinds;
}

bool is_json_delimiter(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// Masks bytes [begin, end) of a JSON text without touching its structure: every run of value
// string content becomes the marker and every bare scalar (number, true, false, null) the marker
// as a string, while quotes, brackets, colons, commas and member names stay. Only a member name
// that the span begins in is masked: it is the secret itself.
void mask_json_span(std::string_view text, const std::vector<JsonByte>& kinds, std::size_t begin,
                    std::size_t end, std::string& out) {
  std::size_t i = begin;
  while (i < end) {
    const JsonByte kind = kinds[i];
    if (kind != JsonByte::kStructure) {
      const std::size_t from = i;
      while (i < end && kinds[i] == kind) ++i;
      if (kind == JsonByte::kKey && from != begin) {
        out.append(text.substr(from, i - from));
      } else {
        out += kRedactedMarker;
      }
    } else if (is_json_delimiter(text[i])) {
      out.push_back(text[i++]);
    } else {
      while (i < end && kinds[i] == JsonByte::kStructure && !is_json_delimiter(text[i])) ++i;
      out += '"';
      out += kRedactedMarker;
      out += '"';
    }
  }
}

std::string apply(std::string_view text, const std::vector<WordEdit>& edits,
                  const std::vector<JsonByte>* json_kinds) {
  std::string out;
  out.reserve(text.size());
  auto mask = [&](std::size_t begin, std::size_t end) {
    if (json_kinds != nullptr) {
      mask_json_span(text, *json_kinds, begin, end, out);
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
        if (json_kinds == nullptr) {
          out += kRedactedMarker;
        } else {
          // The marker takes the value's place inside its string; whatever structure the
          // rest of the word held is kept, masked.
          out += kRedactedMarker;
          std::size_t i = e.value_begin;
          while (i < e.end && (*json_kinds)[i] != JsonByte::kStructure) ++i;
          mask_json_span(text, *json_kinds, i, e.end, out);
        }
        break;
      case WordEdit::Kind::kBearer:
        out += "Bearer";
        break;
    }
  }
  return out;
}

bool crosses_json_structure(const std::vector<WordEdit>& edits,
                            const std::vector<JsonByte>& kinds) {
  for (const WordEdit& e : edits) {
    std::size_t from = e.kind == WordEdit::Kind::kMaskWhole   ? e.begin
                       : e.kind == WordEdit::Kind::kMaskValue ? e.value_begin
                                                              : e.end;
    for (std::size_t i = from; i < e.end; ++i) {
      if (kinds[i] == JsonByte::kStructure) return true;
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
    const std::vector<JsonByte> kinds = classify_json(cell);
    if (crosses_json_structure(edits, kinds)) {
      // Repeated member names are read as they were written, and masked names may come to
      // repeat: the masked document keeps every member, so it is read with repeats allowed.
      std::string masked = apply(cell, edits, &kinds);
      if (json::parse(masked, json::Duplicates::kKeepLast)) return masked;
      // Word masking would cut the document at the first secret: mask it whole instead.
      return std::string(kRedactedMarker);
    }
  }
  return apply(cell, edits, nullptr);
}

}  // namespace dravon::cli
