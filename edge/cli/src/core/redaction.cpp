#include "core/redaction.hpp"

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/proof_headers.hpp"
#include "base/utf8.hpp"

namespace dravon::cli {
namespace {

// What redaction does to one word.
struct WordRule {
  enum class Kind { kKeep, kMaskWhole, kMaskValue, kBearer } kind = Kind::kKeep;
  std::size_t name_size = 0;  // kMaskValue: the characters kept before the '='
};

// Decides one word from its ASCII lower-case form; `pending_mask` carries a "bearer" over to
// the word after it.
WordRule rule_for(std::string_view lower, bool& pending_mask) {
  static constexpr std::string_view kSecretNames[] = {
      "token", "password", "secret", "bearer", "authorization", "credential", "api_key",
  };
  if (pending_mask) {
    // In a run of scheme words the credential is the first word after the run.
    if (lower == "bearer") return {WordRule::Kind::kBearer};
    pending_mask = false;
    return {WordRule::Kind::kMaskWhole};
  }
  for (std::string_view name : kSecretNames) {
    if (lower.size() > name.size() && lower.starts_with(name) && lower[name.size()] == '=') {
      return {WordRule::Kind::kMaskValue, name.size()};
    }
  }
  if (lower == "bearer") {
    pending_mask = true;
    return {WordRule::Kind::kBearer};
  }
  return {};
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The platform's own credentials are known by their prefix wherever they stand, whatever name
// (or none) is before them: a pasted task token or broker key is masked from its prefix to the
// last letter or digit after it. A prefix with nothing after it masks nothing.
constexpr std::string_view kKeyPrefixes[] = {proof_headers::kTaskTokenPrefix,
                                             proof_headers::kBrokerKeyPrefix};

// Where the word's ASCII lower-case form (one character for each of the word's characters) holds
// a platform credential, as [begin, end) character indices in order.
std::vector<std::pair<std::size_t, std::size_t>> platform_keys(std::string_view lower) {
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  std::size_t at = 0;
  while (at < lower.size()) {
    std::size_t end = at;
    for (std::string_view prefix : kKeyPrefixes) {
      if (lower.substr(at).starts_with(prefix)) end = at + prefix.size();
    }
    const std::size_t body = end;
    while (end > at && end < lower.size() && is_ascii_alnum(lower[end])) ++end;
    if (end > body) {
      keys.emplace_back(at, end);
      at = end;
    } else {
      ++at;
    }
  }
  return keys;
}

// Appends the word with each platform credential in it masked; `offset` gives the byte in `word`
// where the character of a given index starts (the word's size past its last character).
template <class Offset>
void append_keeping(std::string_view word, std::string_view lower, Offset offset,
                    std::string& out) {
  std::size_t copied = 0;
  for (const auto& [begin, end] : platform_keys(lower)) {
    out.append(word.substr(copied, offset(begin) - copied));
    out += kRedactedMarker;
    copied = offset(end);
  }
  out.append(word.substr(copied));
}

// Writes `word` as `rule` says; `name` is the word's text up to its '=' for kMaskValue.
template <class Offset>
void emit_word(const WordRule& rule, std::string_view word, std::string_view lower, Offset offset,
               std::string_view name, std::string& out) {
  switch (rule.kind) {
    case WordRule::Kind::kKeep:
      append_keeping(word, lower, offset, out);
      break;
    case WordRule::Kind::kMaskWhole:
      out += kRedactedMarker;
      break;
    case WordRule::Kind::kMaskValue:
      out += name;
      out += '=';
      out += kRedactedMarker;
      break;
    case WordRule::Kind::kBearer:
      out += "Bearer";
      break;
  }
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

// One character of a JSON string's content as written: a UTF-8 sequence or an escape.
struct JsonChar {
  std::size_t end = 0;  // one past its last byte
  char32_t value = 0;   // what it stands for (a lone surrogate escape stands for itself)
  bool escaped = false;
};

char32_t hex_value(char h) {
  if (h >= '0' && h <= '9') return static_cast<char32_t>(h - '0');
  if (h >= 'a' && h <= 'f') return static_cast<char32_t>(h - 'a' + 10);
  return static_cast<char32_t>(h - 'A' + 10);
}

// The character's ASCII lower-case form; every other character is '\0', which no rule matches.
char ascii_lower_char(char32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c < 0x80 ? static_cast<char>(c) : '\0';
}

JsonChar next_json_char(std::string_view content, std::size_t pos) {
  if (content[pos] != '\\' || pos + 1 >= content.size()) {
    std::size_t next = pos;
    if (const auto c = utf8::decode_at(content, next)) return {next, *c, false};
    return {pos + 1, U'\uFFFD', false};
  }
  switch (content[pos + 1]) {
    case 'b':
      return {pos + 2, U'\b', true};
    case 'f':
      return {pos + 2, U'\f', true};
    case 'n':
      return {pos + 2, U'\n', true};
    case 'r':
      return {pos + 2, U'\r', true};
    case 't':
      return {pos + 2, U'\t', true};
    case 'u': {
      char32_t value = 0;
      std::size_t end = pos + 2;
      for (; end < pos + 6 && end < content.size(); ++end)
        value = value * 16 + hex_value(content[end]);
      return {end, value, true};
    }
    default:  // '"', '\\', '/'
      return {pos + 2, static_cast<unsigned char>(content[pos + 1]), true};
  }
}

// Masks the content of one JSON string value as free text, leaving its escapes intact: white
// space written as an escape ("\n", "\t", "\u3000") separates words as the character would,
// and is kept as written; a run of white space written as itself becomes one space, as in
// free text. A "bearer" at the end of the string masks nothing after it.
void mask_json_string(std::string_view content, std::string& out) {
  bool pending_mask = false;
  bool after_space = false;
  std::size_t pos = 0;
  while (pos < content.size()) {
    JsonChar c = next_json_char(content, pos);
    if (utf8::is_white_space(c.value)) {
      if (c.escaped) {
        out.append(content.substr(pos, c.end - pos));
      } else if (!after_space) {
        out += ' ';
      }
      after_space = !c.escaped;
      pos = c.end;
      continue;
    }
    after_space = false;
    // A word: its ASCII lower-case form, one character per written character, and where each
    // of them starts.
    const std::size_t begin = pos;
    std::string lower;
    std::vector<std::size_t> starts;
    for (;;) {
      starts.push_back(pos);
      lower += ascii_lower_char(c.value);
      pos = c.end;
      if (pos == content.size()) break;
      c = next_json_char(content, pos);
      if (utf8::is_white_space(c.value)) break;
    }
    const WordRule rule = rule_for(lower, pending_mask);
    const std::size_t name_end = rule.name_size < starts.size() ? starts[rule.name_size] : pos;
    const auto offset = [&](std::size_t index) {
      return (index < starts.size() ? starts[index] : pos) - begin;
    };
    emit_word(rule, content.substr(begin, pos - begin), lower, offset,
              content.substr(begin, name_end - begin), out);
  }
}

// The end of the string whose content starts at `pos`: the index of its closing quote.
std::size_t json_string_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  return pos;
}

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Masks each string of a valid JSON text on its own, member names as values (a name can carry a
// credential as well as a value can), so that a secret in one string can never reach into the
// next one. Numbers, literals and structure are copied as written; white space between tokens
// becomes one space, as in free text.
std::string redact_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      const std::size_t end = json_string_end(text, pos + 1);
      out += '"';
      mask_json_string(text.substr(pos + 1, end - pos - 1), out);
      out += '"';
      pos = end + 1;
      continue;
    }
    if (is_json_white_space(c)) {
      while (pos < text.size() && is_json_white_space(text[pos])) ++pos;
      if (!out.empty() && pos < text.size()) out += ' ';
      continue;
    }
    out += c;
    ++pos;
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_mask = false;
  for (std::string_view word : utf8::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    const std::string lower = utf8::ascii_lower(word);
    const WordRule rule = rule_for(lower, pending_mask);
    emit_word(rule, word, lower, std::identity(), word.substr(0, rule.name_size), out);
  }
  return out;
}

std::string redact_cell(std::optional<std::string_view> column, std::string_view cell) {
  if (!column || column_names_secret(*column)) return std::string(kRedactedMarker);
  const auto first = cell.find_first_not_of(" \t\r\n");
  const bool may_be_json = first != std::string_view::npos &&
                           (cell[first] == '{' || cell[first] == '[' || cell[first] == '"');
  // Repeated member names are kept as written: the cell is shown, not read.
  if (may_be_json && json::parse(cell, json::Duplicates::kKeepLast)) {
    return redact_json_text(cell);
  }
  return redact(cell);
}

}  // namespace dravon::cli
