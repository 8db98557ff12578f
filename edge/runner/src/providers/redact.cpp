#include "providers/redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/proof_headers.hpp"
#include "base/utf8.hpp"

// Redaction is defined as a series of passes, one per pattern in a fixed order, each over the
// text the previous ones left. Masks hold no ASCII letter, digit, '-', '_' or blank, so a mask
// never takes part in an occurrence of any pattern: the occurrences a pass meets are those of the
// original text that no earlier mask touched. One scan of the original finds every occurrence of
// every pattern; the passes then run over those occurrences alone, reading the text as the earlier
// passes left it (original bytes with masked spans standing in for opaque runs), and the output is
// written once at the end.
namespace dravon::providers::adapter {

namespace {

constexpr std::size_t kPatternCount = 15;
constexpr std::size_t kAuthorization = 0;
constexpr std::size_t kNameCount = 12;
constexpr std::size_t kBearer = 12;
constexpr std::size_t kTaskToken = 13;
constexpr std::size_t kBrokerKey = 14;

// In the order the passes apply them.
constexpr std::array<std::string_view, kPatternCount> kPatterns = {"authorization",
                                                                   "x-api-key",
                                                                   "x_api_key",
                                                                   "api-key",
                                                                   "api_key",
                                                                   "access-token",
                                                                   "access_token",
                                                                   "access-key",
                                                                   "access_key",
                                                                   "password",
                                                                   "secret",
                                                                   "token",
                                                                   "bearer ",
                                                                   proof_headers::kTaskTokenPrefix,
                                                                   proof_headers::kBrokerKeyPrefix};

// An unquoted authorization value ends before a blank followed by one of these names.
constexpr std::array<std::size_t, 9> kEndAuthorization = {1, 2, 3, 4, 5, 6, 11, 9, 10};

// A deterministic automaton over byte classes that reports every occurrence of every pattern,
// ASCII case folded, in one left-to-right scan. The states where a pattern ends are numbered from
// kFoundStates up, so a scan learns whether it found anything from the state alone.
struct Automaton {
  static constexpr std::size_t kMaxStates = 256;
  static constexpr std::size_t kFoundStates = 128;
  static constexpr std::size_t kMaxClasses = 32;
  std::array<std::array<std::uint8_t, kMaxClasses>, kMaxStates> next{};
  std::array<std::uint8_t, 256> byte_class{};
  std::array<std::uint16_t, kMaxStates> found{};  // patterns ending in each state, as bits
};

constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr Automaton build_automaton() {
  Automaton a;
  std::size_t classes = 1;  // 0: a byte no pattern holds
  for (const std::string_view pattern : kPatterns) {
    for (const char c : pattern) {
      const auto byte = static_cast<unsigned char>(c);
      if (a.byte_class[byte] == 0) a.byte_class[byte] = static_cast<std::uint8_t>(classes++);
    }
  }
  for (char c = 'A'; c <= 'Z'; ++c) {
    a.byte_class[static_cast<unsigned char>(c)] = a.byte_class[static_cast<unsigned char>(fold(c))];
  }
  if (classes > Automaton::kMaxClasses) throw "too many byte classes";

  // The trie; 0 in `next` means no edge (state 0 is the root and never a target).
  std::size_t states = 1;
  for (std::size_t p = 0; p < kPatterns.size(); ++p) {
    std::size_t state = 0;
    for (const char c : kPatterns[p]) {
      const std::uint8_t k = a.byte_class[static_cast<unsigned char>(c)];
      if (a.next[state][k] == 0) {
        if (states >= Automaton::kFoundStates) throw "too many states";
        a.next[state][k] = static_cast<std::uint8_t>(states++);
      }
      state = a.next[state][k];
    }
    a.found[state] |= static_cast<std::uint16_t>(1U << p);
  }

  // Breadth first: failure links, inherited findings and the missing edges.
  std::array<std::uint8_t, Automaton::kFoundStates> fail{};
  std::array<std::uint8_t, Automaton::kFoundStates> queue{};
  std::size_t head = 0;
  std::size_t tail = 0;
  for (std::size_t k = 0; k < classes; ++k) {
    if (a.next[0][k] != 0) queue[tail++] = a.next[0][k];
  }
  while (head < tail) {
    const std::uint8_t state = queue[head++];
    a.found[state] |= a.found[fail[state]];
    for (std::size_t k = 0; k < classes; ++k) {
      const std::uint8_t child = a.next[state][k];
      if (child != 0) {
        fail[child] = a.next[fail[state]][k];
        queue[tail++] = child;
      } else {
        a.next[state][k] = a.next[fail[state]][k];
      }
    }
  }

  // Renumbered: the states with findings move to kFoundStates and up, the others keep their order
  // (the root stays 0).
  std::array<std::uint8_t, Automaton::kFoundStates> number{};
  std::size_t plain = 0;
  std::size_t with_findings = Automaton::kFoundStates;
  for (std::size_t s = 0; s < states; ++s) {
    number[s] = static_cast<std::uint8_t>(a.found[s] == 0 ? plain++ : with_findings++);
  }
  if (with_findings > Automaton::kMaxStates) throw "too many states with findings";
  Automaton renumbered;
  renumbered.byte_class = a.byte_class;
  for (std::size_t s = 0; s < states; ++s) {
    renumbered.found[number[s]] = a.found[s];
    for (std::size_t k = 0; k < classes; ++k) renumbered.next[number[s]][k] = number[a.next[s][k]];
  }
  return renumbered;
}

constexpr Automaton kAutomaton = build_automaton();

// One past the highest state the automaton reaches (those with findings are numbered from
// kFoundStates up, so there is a gap below them).
constexpr std::size_t state_end() {
  std::size_t end = 1;
  for (const auto& row : kAutomaton.next) {
    for (const std::uint8_t target : row) end = std::max<std::size_t>(end, target + 1U);
  }
  return end;
}
// The same transitions by byte rather than by byte class, for the scans: one table read a byte
// instead of two in a row.
using ByteTransitions = std::array<std::array<std::uint8_t, 256>, state_end()>;
constexpr ByteTransitions build_byte_transitions() {
  ByteTransitions next{};
  for (std::size_t s = 0; s < next.size(); ++s) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      next[s][byte] = kAutomaton.next[s][kAutomaton.byte_class[byte]];
    }
  }
  return next;
}
constexpr ByteTransitions kByteTransitions = build_byte_transitions();
static_assert(kByteTransitions.size() > Automaton::kFoundStates);

constexpr bool has_findings(std::uint8_t state) { return state >= Automaton::kFoundStates; }

struct Span {
  std::size_t begin;
  std::size_t end;
};

using Occurrences = std::array<std::vector<std::size_t>, kPatternCount>;

constexpr std::size_t longest_pattern() {
  std::size_t longest = 0;
  for (const std::string_view pattern : kPatterns) longest = std::max(longest, pattern.size());
  return longest;
}

// Records the patterns found in the state reached at `last`, the index of their last byte.
void record(std::uint8_t state, std::size_t last, Occurrences& at) {
  std::uint16_t found = kAutomaton.found[state];
  while (found != 0) {
    const int p = __builtin_ctz(found);
    found = static_cast<std::uint16_t>(found & (found - 1));
    at[p].push_back(last + 1 - kPatterns[p].size());
  }
}

std::uint8_t step(std::uint8_t state, char byte) {
  return kByteTransitions[state][static_cast<unsigned char>(byte)];
}

// One automaton from `state` over text[from, to); true when it found anything. Without `at` the
// scan stops at the first finding.
bool scan(std::string_view text, std::uint8_t& state, std::size_t from, std::size_t to,
          Occurrences* at) {
  bool any = false;
  for (std::size_t i = from; i < to; ++i) {
    state = step(state, text[i]);
    if (!has_findings(state)) [[likely]] {
      continue;
    }
    if (at == nullptr) return true;
    any = true;
    record(state, i, *at);
  }
  return any;
}

// Start positions of every occurrence of every pattern, ascending per pattern; false when there
// are none. A long text is read as eight stretches side by side, one byte of each per step, so
// that the table lookups need not wait for one another. Each stretch after the first starts its
// automaton a longest pattern before its own bytes: the state then depends on those bytes alone,
// so it is the state one scan of the whole text would reach there. Without `at`: only whether
// there is any.
bool find_occurrences(std::string_view text, Occurrences* at) {
  constexpr std::size_t kLanes = 8;
  constexpr std::size_t kMinLaneBytes = 64;
  constexpr std::size_t kLead = longest_pattern();
  static_assert(kMinLaneBytes >= kLead);
  const std::size_t lane = text.size() / kLanes;
  if (lane < kMinLaneBytes) {
    std::uint8_t state = 0;
    return scan(text, state, 0, text.size(), at);
  }
  bool any = false;
  std::array<std::uint8_t, kLanes> state{};
  std::array<const char*, kLanes> bytes{};
  for (std::size_t k = 0; k < kLanes; ++k) {
    bytes[k] = text.data() + k * lane;
    if (k == 0) continue;
    for (std::size_t i = k * lane - kLead; i < k * lane; ++i) state[k] = step(state[k], text[i]);
  }
  for (std::size_t i = 0; i < lane; ++i) {
    unsigned seen = 0;
    for (std::size_t k = 0; k < kLanes; ++k) {
      state[k] = step(state[k], bytes[k][i]);
      seen |= state[k];
    }
    if (!has_findings(static_cast<std::uint8_t>(seen & Automaton::kFoundStates))) [[likely]] {
      continue;
    }
    if (at == nullptr) return true;
    any = true;
    for (std::size_t k = 0; k < kLanes; ++k) {
      if (has_findings(state[k])) record(state[k], k * lane + i, *at);
    }
  }
  any = scan(text, state[kLanes - 1], kLanes * lane, text.size(), at) || any;
  // The stretches report side by side; each pattern's positions are put back in order.
  if (any && at != nullptr) {
    for (std::vector<std::size_t>& positions : *at) std::ranges::sort(positions);
  }
  return any;
}

bool is_separator_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether a White_Space character starts at `pos`.
bool white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return byte == ' ' || (byte >= '\t' && byte <= '\r');
  std::size_t next = pos;
  const auto c = utf8::decode_at(text, next);
  return c && utf8::is_white_space(*c);
}

// The text as the earlier passes left it, read forward from a position of the original: a
// masked span reads as one opaque character that matches nothing.
class Cursor {
 public:
  Cursor(std::string_view text, const std::vector<Span>& masks, std::size_t pos)
      : text_(text), masks_(&masks), pos_(pos) {
    next_mask_ = static_cast<std::size_t>(std::ranges::lower_bound(masks, pos, {}, &Span::begin) -
                                          masks.begin());
  }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] bool at_end() const { return !at_mask() && pos_ >= text_.size(); }
  // Whether the character here is an original one and `c`.
  [[nodiscard]] bool is(char c) const { return original() && text_[pos_] == c; }
  [[nodiscard]] bool is_any_of(std::string_view set) const {
    return original() && set.find(text_[pos_]) != std::string_view::npos;
  }
  [[nodiscard]] bool is_white_space() const { return original() && white_space_at(text_, pos_); }
  void advance() {
    if (at_mask()) {
      pos_ = (*masks_)[next_mask_++].end;
    } else if (pos_ < text_.size()) {
      ++pos_;
    }
  }
  void skip_separator_spaces() {
    while (original() && is_separator_space(text_[pos_])) ++pos_;
  }

 private:
  [[nodiscard]] bool at_mask() const {
    return next_mask_ < masks_->size() && (*masks_)[next_mask_].begin == pos_;
  }
  [[nodiscard]] bool original() const { return !at_mask() && pos_ < text_.size(); }

  std::string_view text_;
  const std::vector<Span>* masks_;
  std::size_t pos_;
  std::size_t next_mask_ = 0;
};

// Whether an earlier mask broke the occurrence at [begin, begin + length).
bool touched(const std::vector<Span>& masks, std::size_t begin, std::size_t length) {
  const auto after = std::ranges::upper_bound(masks, begin, {}, &Span::end);
  return after != masks.end() && after->begin < begin + length;
}

// A quoted value from after its opening quote: up to the closing quote (a backslash takes the
// next character with it), or the end of the text.
std::size_t quoted_value_end(Cursor cursor) {
  while (!cursor.at_end()) {
    if (cursor.is('\\')) {
      cursor.advance();
      cursor.advance();
      continue;
    }
    if (cursor.is('"')) return cursor.pos();
    cursor.advance();
  }
  return cursor.pos();
}

std::size_t plain_value_end(Cursor cursor, std::string_view stops) {
  while (!cursor.at_end()) {
    if (cursor.is_any_of(stops) || cursor.is_white_space()) return cursor.pos();
    cursor.advance();
  }
  return cursor.pos();
}

// The earliest blank at or after a position that is followed by one of the names ending an
// authorization value. Queries only move forward, so each list is walked once per pass.
class NextNameAfterBlank {
 public:
  NextNameAfterBlank(std::string_view text, const Occurrences& at) : text_(text), at_(&at) {}
  std::size_t at_or_after(std::size_t pos) {
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < kEndAuthorization.size(); ++i) {
      const std::vector<std::size_t>& list = (*at_)[kEndAuthorization[i]];
      std::size_t& index = index_[i];
      while (index < list.size() &&
             (list[index] == 0 || list[index] - 1 < pos || text_[list[index] - 1] != ' ')) {
        ++index;
      }
      if (index < list.size()) best = std::min(best, list[index] - 1);
    }
    return best;
  }

 private:
  std::string_view text_;
  const Occurrences* at_;
  std::array<std::size_t, kEndAuthorization.size()> index_{};
};

// An unquoted authorization value ends at its line's end (or a ',' or '}'), or earlier before a
// blank followed by one of the names that end it; the blank goes with the value. Nothing when
// the text ends first.
std::optional<std::size_t> authorization_value_end(std::string_view text, std::size_t begin,
                                                   NextNameAfterBlank& next_name) {
  const std::size_t line_end = text.find_first_of("\n\r,}", begin);
  const std::size_t following = next_name.at_or_after(begin);
  if (following < line_end) return following + 1;
  if (line_end == std::string_view::npos) return std::nullopt;
  return line_end;
}

void named_pass(std::string_view text, const Occurrences& at, std::size_t pattern,
                const std::vector<Span>& masks, std::vector<Span>& out) {
  const std::size_t length = kPatterns[pattern].size();
  const bool authorization = pattern == kAuthorization;
  NextNameAfterBlank next_name(text, at);
  std::size_t search = 0;
  for (const std::size_t hit : at[pattern]) {
    if (hit < search || touched(masks, hit, length)) continue;
    Cursor cursor(text, masks, hit + length);
    if (cursor.is('"')) cursor.advance();
    cursor.skip_separator_spaces();
    if (!cursor.is(':') && !cursor.is('=')) {
      search = hit + length;
      continue;
    }
    cursor.advance();
    cursor.skip_separator_spaces();
    std::size_t begin = cursor.pos();
    std::size_t end = 0;
    if (cursor.is('"')) {
      cursor.advance();
      begin = cursor.pos();
      end = quoted_value_end(cursor);
    } else if (authorization) {
      // The first pass: there are no earlier masks to read around.
      end = authorization_value_end(text, begin, next_name).value_or(text.size());
    } else {
      end = plain_value_end(cursor, "\"&,}");
    }
    out.push_back({begin, end});
    search = end;
  }
}

void bearer_pass(std::string_view text, const Occurrences& at, const std::vector<Span>& masks,
                 std::vector<Span>& out) {
  const std::size_t length = kPatterns[kBearer].size();
  std::size_t search = 0;
  for (const std::size_t hit : at[kBearer]) {
    if (hit < search || touched(masks, hit, length)) continue;
    const std::size_t begin = hit + length;
    const std::size_t end = plain_value_end(Cursor(text, masks, begin), "\"},");
    out.push_back({begin, end});
    search = end;
  }
}

void platform_token_pass(std::string_view text, const Occurrences& at, std::size_t pattern,
                         const std::vector<Span>& masks, std::vector<Span>& out) {
  constexpr std::size_t kDigits = 64;
  const std::size_t length = kPatterns[pattern].size();
  std::size_t search = 0;
  for (const std::size_t hit : at[pattern]) {
    if (hit < search || touched(masks, hit, length)) continue;
    const std::size_t digits = hit + length;
    bool hex_follows = digits + kDigits <= text.size();
    if (hex_follows) {
      // A mask among the digits reads as a character that is not one.
      const auto mask = std::ranges::lower_bound(masks, digits, {}, &Span::begin);
      hex_follows = mask == masks.end() || mask->begin >= digits + kDigits;
    }
    for (std::size_t i = digits; hex_follows && i < digits + kDigits; ++i) {
      hex_follows = hex::digit_value(text[i]) >= 0;
    }
    if (!hex_follows) {
      search = digits;
      continue;
    }
    out.push_back({hit, digits + kDigits});
    search = digits + kDigits;
  }
}

// Adds one pass's spans to the earlier ones. A value's span covers whole earlier masks or none
// of them (values are read around masks), and those it covers become part of it. A platform
// token never holds a mask, so nothing is absorbed by one.
std::vector<Span> merged(const std::vector<Span>& masks, const std::vector<Span>& added,
                         bool absorbs) {
  std::vector<Span> out;
  out.reserve(masks.size() + added.size());
  std::size_t i = 0;
  for (const Span& span : added) {
    // An empty mask just before a platform token stays before it.
    while (i < masks.size() &&
           (masks[i].begin < span.begin || (!absorbs && masks[i].begin == span.begin))) {
      out.push_back(masks[i++]);
    }
    if (absorbs) {
      while (i < masks.size() && masks[i].end <= span.end) ++i;
    }
    out.push_back(span);
  }
  while (i < masks.size()) out.push_back(masks[i++]);
  return out;
}

// The end of a credential that the text ends inside: text still to come may complete or lengthen
// it.
constexpr std::size_t kOpenEnd = std::string_view::npos;

// The start of the longest end of the text that begins a name or prefix without completing it,
// or the text's size.
std::size_t unfinished_pattern_start(std::string_view text) {
  std::size_t start = text.size();
  for (const std::string_view pattern : kPatterns) {
    for (std::size_t k = std::min(pattern.size() - 1, text.size());
         k > 0 && text.size() - k < start; --k) {
      if (utf8::ascii_iequals(text.substr(text.size() - k), pattern.substr(0, k))) {
        start = text.size() - k;
        break;
      }
    }
  }
  return start;
}

// The extent of the credential that an occurrence of a pattern starts, read in the original text
// alone: from the name or prefix to the end of its value (kOpenEnd when the text ends first), or
// nothing when the occurrence starts none. Read one by one, the occurrences give every
// credential the passes mask, with the same starts and ends no earlier, and perhaps more.
std::optional<Span> credential_at(std::string_view text, std::size_t pattern, std::size_t hit,
                                  const std::vector<Span>& no_masks,
                                  NextNameAfterBlank& next_name) {
  const std::size_t after = hit + kPatterns[pattern].size();
  const Span open{hit, kOpenEnd};
  if (pattern == kTaskToken || pattern == kBrokerKey) {
    constexpr std::size_t kDigits = 64;
    std::size_t digits = 0;
    while (digits < kDigits && after + digits < text.size() &&
           hex::digit_value(text[after + digits]) >= 0) {
      ++digits;
    }
    if (digits == kDigits) return Span{hit, after + kDigits};
    if (after + digits == text.size()) return open;
    return std::nullopt;
  }
  Cursor cursor(text, no_masks, after);
  std::size_t end = 0;
  if (pattern == kBearer) {
    end = plain_value_end(cursor, "\"},");
    return end == text.size() ? open : Span{hit, end};
  }
  if (cursor.is('"')) cursor.advance();
  cursor.skip_separator_spaces();
  if (cursor.at_end()) return open;
  if (!cursor.is(':') && !cursor.is('=')) return std::nullopt;
  cursor.advance();
  cursor.skip_separator_spaces();
  if (cursor.at_end()) return open;
  if (cursor.is('"')) {
    cursor.advance();
    end = quoted_value_end(cursor);
  } else if (pattern == kAuthorization) {
    const auto value_end = authorization_value_end(text, cursor.pos(), next_name);
    return value_end ? Span{hit, *value_end} : open;
  } else {
    end = plain_value_end(cursor, "\"&,}");
  }
  return end == text.size() ? open : Span{hit, end};
}
}  // namespace

std::string redact(std::string_view text) {
  std::optional<std::string> masked = masked_if_any(text);
  return masked ? std::move(*masked) : std::string(text);
}

std::optional<std::string> masked_if_any(std::string_view text) {
  // Most texts hold no name or prefix at all, which is learnt without noting where.
  if (!find_occurrences(text, nullptr)) return std::nullopt;
  Occurrences at;
  find_occurrences(text, &at);
  std::vector<Span> masks;
  std::vector<Span> added;
  for (std::size_t pattern = 0; pattern < kPatternCount; ++pattern) {
    if (at[pattern].empty()) continue;
    added.clear();
    if (pattern < kNameCount) {
      named_pass(text, at, pattern, masks, added);
    } else if (pattern == kBearer) {
      bearer_pass(text, at, masks, added);
    } else {
      platform_token_pass(text, at, pattern, masks, added);
    }
    if (!added.empty()) {
      masks = merged(masks, added, pattern != kTaskToken && pattern != kBrokerKey);
    }
  }
  if (masks.empty()) return std::nullopt;
  std::size_t kept = text.size();
  for (const Span& span : masks) kept -= span.end - span.begin;
  std::string out;
  out.reserve(kept + masks.size() * kRedactionMask.size());
  std::size_t copied = 0;
  for (const Span& span : masks) {
    out.append(text.substr(copied, span.begin - copied));
    out += kRedactionMask;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t credential_safe_cut(std::string_view text, std::size_t limit) {
  limit = std::min(limit, text.size());
  std::vector<Span> credentials;
  if (const std::size_t unfinished = unfinished_pattern_start(text); unfinished < text.size()) {
    credentials.push_back({unfinished, kOpenEnd});
  }
  if (find_occurrences(text, nullptr)) {
    Occurrences at;
    find_occurrences(text, &at);
    const std::vector<Span> no_masks;
    NextNameAfterBlank next_name(text, at);
    for (std::size_t pattern = 0; pattern < kPatternCount; ++pattern) {
      for (const std::size_t hit : at[pattern]) {
        if (hit >= limit) break;  // no cut before it can fall inside it
        if (auto span = credential_at(text, pattern, hit, no_masks, next_name)) {
          credentials.push_back(*span);
        }
      }
    }
  }
  // From the last start down, a credential that holds the cut moves it to its own start; those
  // starting later cannot hold it there.
  std::ranges::sort(credentials, std::ranges::greater{}, &Span::begin);
  std::size_t cut = limit;
  for (const Span& credential : credentials) {
    if (credential.begin < cut && credential.end > cut) cut = credential.begin;
  }
  return cut;
}
}  // namespace dravon::providers::adapter
