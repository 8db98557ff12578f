#include "providers/redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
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
  // The length of the longest end of the text read that begins a pattern without completing it.
  std::array<std::uint8_t, kMaxStates> partial{};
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
  std::array<std::uint8_t, Automaton::kFoundStates> depth{};
  std::array<bool, Automaton::kFoundStates> has_child{};
  for (std::size_t p = 0; p < kPatterns.size(); ++p) {
    std::size_t state = 0;
    for (const char c : kPatterns[p]) {
      const std::uint8_t k = a.byte_class[static_cast<unsigned char>(c)];
      if (a.next[state][k] == 0) {
        if (states >= Automaton::kFoundStates) throw "too many states";
        depth[states] = static_cast<std::uint8_t>(depth[state] + 1);
        a.next[state][k] = static_cast<std::uint8_t>(states++);
      }
      has_child[state] = true;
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
    a.partial[state] = has_child[state] ? depth[state] : a.partial[fail[state]];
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
    renumbered.partial[number[s]] = a.partial[s];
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

// Whether the name that ends just before `after` stands as a name: an optional quotation mark,
// blanks, then its separator ':' or '='. Unknown while the text ends before that is settled.
enum class Standing : std::uint8_t { kNo, kYes, kUnknown };
Standing stands_as_name(std::string_view text, std::size_t after) {
  std::size_t pos = after;
  if (pos < text.size() && text[pos] == '"') ++pos;
  while (pos < text.size() && is_separator_space(text[pos])) ++pos;
  if (pos >= text.size()) return Standing::kUnknown;
  return text[pos] == ':' || text[pos] == '=' ? Standing::kYes : Standing::kNo;
}

// Whether `pos` starts the value of a "bearer " just before it.
bool starts_bearer_value(std::string_view text, std::size_t pos) {
  constexpr std::string_view kBearerWord = "bearer ";
  return pos >= kBearerWord.size() &&
         utf8::ascii_iequals(text.substr(pos - kBearerWord.size(), kBearerWord.size()),
                             kBearerWord);
}

// The earliest blank at or after a position that is followed by one of the names ending an
// authorization value, where that name stands as a name and does not start a bearer value: a
// word that only begins with a name (a token written "secret_..." after "Bearer ") is part of
// the value. Queries only move forward, so each list is walked once per pass.
class NextNameAfterBlank {
 public:
  struct Found {
    std::size_t blank = std::string_view::npos;
    bool unknown = false;  // the text ends before it is known whether the name stands
  };
  NextNameAfterBlank(std::string_view text, const Occurrences& at) : text_(text), at_(&at) {}
  Found at_or_after(std::size_t pos) {
    Found best;
    for (std::size_t i = 0; i < kEndAuthorization.size(); ++i) {
      const std::size_t pattern = kEndAuthorization[i];
      const std::vector<std::size_t>& list = (*at_)[pattern];
      std::size_t& index = index_[i];
      while (index < list.size()) {
        const std::size_t hit = list[index];
        if (hit != 0 && hit - 1 >= pos && text_[hit - 1] == ' ' &&
            !starts_bearer_value(text_, hit)) {
          const Standing standing = stands_as_name(text_, hit + kPatterns[pattern].size());
          if (standing != Standing::kNo) {
            if (hit - 1 < best.blank) best = {hit - 1, standing == Standing::kUnknown};
            break;
          }
        }
        ++index;
      }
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
  const NextNameAfterBlank::Found following = next_name.at_or_after(begin);
  if (following.blank < line_end) {
    if (following.unknown) return std::nullopt;
    return following.blank + 1;
  }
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

// Adds one pass's spans to the earlier ones, into `out`. A value's span covers whole earlier masks
// or none of them (values are read around masks), and those it covers become part of it. A platform
// token never holds a mask, so nothing is absorbed by one.
void merge_into(const std::vector<Span>& masks, const std::vector<Span>& added, bool absorbs,
                std::vector<Span>& out) {
  out.clear();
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
}

// The end of a credential that the text ends inside: text still to come may complete or lengthen
// it.
constexpr std::size_t kOpenEnd = std::string_view::npos;

// The start of the longest end of the text that begins a name or prefix without completing it,
// or the text's size. The automaton's state after the text depends on its last longest pattern
// of bytes alone.
std::size_t unfinished_pattern_start(std::string_view text) {
  std::uint8_t state = 0;
  for (std::size_t i = text.size() - std::min(text.size(), longest_pattern()); i < text.size();
       ++i) {
    state = step(state, text[i]);
  }
  return text.size() - kAutomaton.partial[state];
}

// How a value read alone ends, for continuing it past a value it runs into.
enum class ValueRule : std::uint8_t { kNamedPlain, kBearerValue, kQuoted, kFixed };

// A credential as one occurrence starts it, read in the original text alone: from the name or
// prefix to the end of its value (kOpenEnd when the text ends first).
struct Reading {
  std::size_t hit;
  std::size_t value_begin;
  std::size_t end;
  ValueRule rule;
};

const std::vector<Span> kNoMasks;

std::size_t open_if_at_end(std::string_view text, std::size_t end) {
  return end >= text.size() ? kOpenEnd : end;
}

// Where a value read alone that holds `pos` ends, for one set of stop characters. The last answer
// is kept: every position up to it has the same one, so values nested in one another (a name
// inside another's value, again and again) are not read once each.
class StopFinder {
 public:
  // `stops` are the stop characters besides White_Space, or with `line_end` the only ones.
  StopFinder(std::string_view text, std::string_view stops, bool line_end = false)
      : text_(text), stops_(stops), line_end_(line_end) {}
  std::size_t from(std::size_t pos) {
    if (pos >= from_ && pos <= stop_) return stop_;
    std::size_t end = pos;
    if (line_end_) {
      end = std::min(text_.find_first_of(stops_, pos), text_.size());
    } else {
      while (end < text_.size() && stops_.find(text_[end]) == std::string_view::npos &&
             !white_space_at(text_, end)) {
        ++end;
      }
    }
    from_ = pos;
    stop_ = end;
    return end;
  }

 private:
  std::string_view text_;
  std::string_view stops_;
  bool line_end_;
  std::size_t from_ = 1;
  std::size_t stop_ = 0;
};

// Reads credentials as single occurrences start them, in the original text alone.
class ReadAlone {
 public:
  ReadAlone(std::string_view text, const Occurrences& at)
      : text_(text),
        next_name_(text, at),
        named_(text, "\"&,}"),
        bearer_(text, "\"},"),
        line_(text, "\n\r,}", true) {}

  // The reading an occurrence of a pattern starts, or nothing when it starts none. Occurrences
  // of the authorization name are asked for in ascending order.
  std::optional<Reading> at(std::size_t pattern, std::size_t hit) {
    const std::size_t after = hit + kPatterns[pattern].size();
    if (pattern == kTaskToken || pattern == kBrokerKey) {
      constexpr std::size_t kDigits = 64;
      std::size_t digits = 0;
      while (digits < kDigits && after + digits < text_.size() &&
             hex::digit_value(text_[after + digits]) >= 0) {
        ++digits;
      }
      if (digits == kDigits) return Reading{hit, hit, after + kDigits, ValueRule::kFixed};
      if (after + digits == text_.size()) return Reading{hit, hit, kOpenEnd, ValueRule::kFixed};
      return std::nullopt;
    }
    if (pattern == kBearer) {
      return Reading{hit, after, open_if_at_end(text_, bearer_.from(after)),
                     ValueRule::kBearerValue};
    }
    Cursor cursor(text_, kNoMasks, after);
    if (cursor.is('"')) cursor.advance();
    cursor.skip_separator_spaces();
    // The text ends before a separator: no value yet, nor is one known to follow.
    if (cursor.at_end()) return Reading{hit, kOpenEnd, kOpenEnd, ValueRule::kFixed};
    if (!cursor.is(':') && !cursor.is('=')) return std::nullopt;
    cursor.advance();
    cursor.skip_separator_spaces();
    if (cursor.at_end()) return Reading{hit, text_.size(), kOpenEnd, ValueRule::kFixed};
    if (cursor.is('"')) {
      cursor.advance();
      return Reading{hit, cursor.pos(), open_if_at_end(text_, quoted_value_end(cursor)),
                     ValueRule::kQuoted};
    }
    const std::size_t begin = cursor.pos();
    if (pattern == kAuthorization) {
      const std::size_t line_end = line_.from(begin);
      const NextNameAfterBlank::Found following = next_name_.at_or_after(begin);
      std::size_t end = line_end < text_.size() ? line_end : kOpenEnd;
      if (following.blank < line_end) end = following.unknown ? kOpenEnd : following.blank + 1;
      return Reading{hit, begin, end, ValueRule::kFixed};
    }
    return Reading{hit, begin, open_if_at_end(text_, named_.from(begin)), ValueRule::kNamedPlain};
  }

  // A value read on from `from`, after a value it ran into.
  std::size_t read_on(ValueRule rule, std::size_t from) {
    switch (rule) {
      case ValueRule::kNamedPlain:
        return open_if_at_end(text_, named_.from(from));
      case ValueRule::kBearerValue:
        return open_if_at_end(text_, bearer_.from(from));
      case ValueRule::kQuoted:
        return open_if_at_end(text_, quoted_value_end(Cursor(text_, kNoMasks, from)));
      case ValueRule::kFixed:
        break;
    }
    return from;
  }

 private:
  std::string_view text_;
  NextNameAfterBlank next_name_;
  StopFinder named_;
  StopFinder bearer_;
  StopFinder line_;
};

// Space the passes and the readings use again from one text to the next on a thread, so that the
// many short texts of a stream cost no allocation each.
struct Scratch {
  Occurrences at;
  std::vector<Span> masks;
  std::vector<Span> added;
  std::vector<Span> joined;
  std::vector<Span> taken_in;
  std::vector<std::size_t> order;
  std::vector<std::size_t> begins;
  std::vector<std::size_t> furthest;
  std::vector<Reading> readings;
  std::vector<Span> spans;
  std::vector<Span> stretches;

  Occurrences& fresh_occurrences() {
    for (std::vector<std::size_t>& positions : at) positions.clear();
    return at;
  }
};

Scratch& scratch() {
  thread_local Scratch space;
  return space;
}

// A value whose reading stops inside another value goes on after that one when the passes mask
// the other first: the passes read a value around earlier masks. Every reading is extended as if
// every other value were masked before it, until none changes: an end no earlier than the
// passes give.
void extend_around_values(ReadAlone& read, std::vector<Reading>& readings) {
  Scratch& space = scratch();
  std::vector<std::size_t>& order = space.order;
  order.resize(readings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return readings[i].value_begin; });
  std::vector<std::size_t>& begins = space.begins;
  begins.resize(order.size());
  // The greatest end among values begun so far.
  std::vector<std::size_t>& furthest = space.furthest;
  furthest.resize(order.size());
  constexpr int kMostRounds = 4;
  for (int round = 0; round <= kMostRounds; ++round) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Reading& r = readings[order[k]];
      begins[k] = r.value_begin;
      furthest[k] = k == 0 ? r.end : std::max(furthest[k - 1], r.end);
    }
    bool changed = false;
    for (Reading& r : readings) {
      if (r.rule == ValueRule::kFixed) continue;
      while (r.end != kOpenEnd) {
        const auto after = std::ranges::upper_bound(begins, r.end);
        if (after == begins.begin()) break;
        const std::size_t reach = furthest[static_cast<std::size_t>(after - begins.begin()) - 1];
        if (reach <= r.end) break;
        changed = true;
        if (round == kMostRounds || reach == kOpenEnd) {
          r.end = kOpenEnd;
          break;
        }
        r.end = read.read_on(r.rule, reach);
      }
    }
    if (!changed) break;
  }
}

// The stretches of the text that masking cannot cut apart: each credential from its name or
// prefix to the end of its value, those that overlap joined into one, and the end of
// the text when it leaves a credential, a name or a prefix open (then the last stretch ends at
// kOpenEnd). Ascending and apart; valid until the next call on this thread.
const std::vector<Span>& credential_stretches(std::string_view text) {
  Scratch& space = scratch();
  std::vector<Reading>& readings = space.readings;
  readings.clear();
  if (Occurrences& at = space.fresh_occurrences(); find_occurrences(text, &at)) {
    ReadAlone read(text, at);
    for (std::size_t pattern = 0; pattern < kPatternCount; ++pattern) {
      for (const std::size_t hit : at[pattern]) {
        if (auto reading = read.at(pattern, hit)) readings.push_back(*reading);
      }
    }
    extend_around_values(read, readings);
  }
  std::vector<Span>& spans = space.spans;
  spans.clear();
  for (const Reading& r : readings) spans.push_back({r.hit, r.end});
  if (const std::size_t unfinished = unfinished_pattern_start(text); unfinished < text.size()) {
    spans.push_back({unfinished, kOpenEnd});
  }
  std::ranges::sort(spans, {}, &Span::begin);
  // Two that only touch (a value that ends where a following name starts, a platform token
  // followed by another) mask apart as they mask together; keeping them apart also keeps a place
  // once found free of credentials free whatever text follows.
  std::vector<Span>& joined = space.stretches;
  joined.clear();
  for (const Span& span : spans) {
    if (!joined.empty() && span.begin < joined.back().end) {
      joined.back().end = std::max(joined.back().end, span.end);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// The stretch that holds `pos` strictly inside it, if any.
const Span* stretch_around(const std::vector<Span>& stretches, std::size_t pos) {
  const auto after = std::ranges::upper_bound(stretches, pos, {}, &Span::begin);
  if (after == stretches.begin()) return nullptr;
  const Span& before = *(after - 1);
  return before.begin < pos && pos < before.end ? &before : nullptr;
}

// The mask that holds `pos` strictly inside it, as [begin, end), if any.
std::optional<Span> mask_around(std::string_view text, std::size_t pos) {
  const std::size_t from = pos >= kRedactionMask.size() ? pos - kRedactionMask.size() + 1 : 0;
  const std::size_t found = text.find(kRedactionMask, from);
  if (found == std::string_view::npos || found >= pos) return std::nullopt;
  return Span{found, found + kRedactionMask.size()};
}

// A name that an earlier value took in still stands for a value: read alone it may reach past
// the value that took in its name ("api_key=S1access_token = \"S2\""), and no character of it may
// be left. Such values join the masks: one that a mask already holds adds nothing, one that runs
// into a mask joins it.
void add_values_taken_in(std::string_view text, const Occurrences& at, std::vector<Span>& masks) {
  Scratch& space = scratch();
  std::vector<Span>& taken_in = space.taken_in;
  taken_in.clear();
  ReadAlone read(text, at);
  for (std::size_t pattern = 0; pattern <= kBearer; ++pattern) {
    for (const std::size_t hit : at[pattern]) {
      if (!touched(masks, hit, kPatterns[pattern].size())) continue;
      if (const auto reading = read.at(pattern, hit); reading && reading->value_begin != kOpenEnd) {
        taken_in.push_back({reading->value_begin, std::min(reading->end, text.size())});
      }
    }
  }
  if (taken_in.empty()) return;
  std::ranges::sort(taken_in, {}, &Span::begin);
  std::vector<Span>& out = space.joined;
  out.clear();
  out.reserve(masks.size() + taken_in.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < masks.size() || j < taken_in.size()) {
    const bool mask =
        j == taken_in.size() || (i < masks.size() && masks[i].begin <= taken_in[j].begin);
    const Span span = mask ? masks[i++] : taken_in[j++];
    if (!out.empty() && span.begin < out.back().end) {
      out.back().end = std::max(out.back().end, span.end);
    } else if (!mask && !out.empty() && span.end <= out.back().end) {
      // An empty value at a mask's end is held by it.
    } else {
      out.push_back(span);
    }
  }
  masks.swap(out);
}

// The masks of the passes over the whole text, ascending; false when nothing is masked.
bool masks_by_passes(std::string_view text, std::vector<Span>& masks) {
  masks.clear();
  Scratch& space = scratch();
  Occurrences& at = space.fresh_occurrences();
  if (!find_occurrences(text, &at)) return false;
  std::vector<Span>& added = space.added;
  std::vector<Span>& joined = space.joined;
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
      merge_into(masks, added, pattern != kTaskToken && pattern != kBrokerKey, joined);
      masks.swap(joined);
    }
  }
  add_values_taken_in(text, at, masks);
  return !masks.empty();
}

// Appends the text with its masks written in.
void write_masked(std::string_view text, const std::vector<Span>& masks, std::string& out) {
  std::size_t copied = 0;
  for (const Span& span : masks) {
    out.append(text.substr(copied, span.begin - copied));
    out += kRedactionMask;
    copied = span.end;
  }
  out.append(text.substr(copied));
}

void append_masked_by_passes(std::string_view text, std::string& out) {
  std::vector<Span>& masks = scratch().masks;
  if (masks_by_passes(text, masks)) {
    write_masked(text, masks, out);
  } else {
    out += text;
  }
}

// Appends text[from, cut) masked as the passes mask it inside the whole text: read alone, a
// part could end in a name that might still take a separator, which would take in what follows
// it. A mask that the part's ends would cut leaves the part to be masked alone.
void append_masked_part(std::string_view text, std::size_t from, std::size_t cut,
                        std::string& out) {
  if (from == 0 && cut == text.size()) {
    append_masked_by_passes(text, out);
    return;
  }
  std::vector<Span>& masks = scratch().masks;
  const std::string_view part = text.substr(from, cut - from);
  if (!masks_by_passes(text, masks)) {
    out += part;
    return;
  }
  const auto cuts_a_mask = [&](std::size_t pos) {
    return std::ranges::any_of(masks, [&](const Span& m) { return m.begin < pos && pos < m.end; });
  };
  if (cuts_a_mask(from) || cuts_a_mask(cut)) {
    append_masked_by_passes(part, out);
    return;
  }
  std::size_t copied = from;
  for (const Span& span : masks) {
    if (span.end <= from) continue;
    if (span.begin >= cut) break;
    out.append(text.substr(copied, span.begin - copied));
    out += kRedactionMask;
    copied = span.end;
  }
  out.append(text.substr(copied, cut - copied));
}

// The passes over the whole text: the masked text, or nothing when nothing is masked.
std::optional<std::string> masked_by_passes(std::string_view text) {
  std::vector<Span>& masks = scratch().masks;
  if (!masks_by_passes(text, masks)) return std::nullopt;
  std::size_t kept = text.size();
  for (const Span& span : masks) kept -= span.end - span.begin;
  std::string out;
  out.reserve(kept + masks.size() * kRedactionMask.size());
  write_masked(text, masks, out);
  return out;
}

bool is_hex_digit(char32_t c) { return c < 0x80 && hex::digit_value(static_cast<char>(c)) >= 0; }

// How many bytes at the end of `text` start a character whose other bytes are still to come.
std::size_t incomplete_tail(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    std::size_t length = 1;
    if (byte >= 0xC2 && byte <= 0xDF) length = 2;
    if (byte >= 0xE0 && byte <= 0xEF) length = 3;
    if (byte >= 0xF0 && byte <= 0xF4) length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

constexpr bool ends_authorization(std::size_t pattern) {
  return std::ranges::find(kEndAuthorization, pattern) != kEndAuthorization.end();
}

}  // namespace

// Reads text a character at a time and knows which credentials may still be open at its end,
// each read alone from its name or prefix: the values of names, bearer values and platform
// tokens. The stream's long scan masks with it whatever it reads inside a value, an
// authorization value to its line's end. The stream's tracker asks it where the earliest
// credential still open starts, so that held text is looked at again only once that one has
// ended; for that, an authorization value ends where a following name takes its separator.
struct StreamMasker::Reader {
  enum class Phase : std::uint8_t {
    kAfterName,  // a quote may follow the name
    kSeparator,  // blanks, then ':' or '='
    kAfterSeparator,
    kPlain,   // a named value up to a blank, '"', '&', ',' or '}'
    kBearer,  // up to a blank, '"', '}' or ','
    kQuoted,  // up to an unescaped '"'
    kAuthorization,
    kDigits,  // a platform token's 64 hexadecimal digits
  };
  struct Open {
    Phase phase;
    bool authorization = false;  // a named value that is an authorization value
    bool escaped = false;
    bool ends_authorization = false;  // a name after a blank that ends an authorization value
    std::uint8_t digits = 0;
    std::uint64_t hit = 0;  // where its name or prefix starts
    // The same reading from here on, wherever it started.
    [[nodiscard]] auto key() const {
      return std::tuple(phase, authorization, escaped, ends_authorization, digits);
    }
  };

  static constexpr std::uint8_t kTokenDigits = 64;
  static constexpr std::size_t kRecent = 32;  // bytes kept to look before a name

  Reader(bool names_end_authorization, std::uint64_t at)
      : names_end_authorization_(names_end_authorization), start(at), pos(at) {}

  bool names_end_authorization_;
  std::uint64_t start;           // where reading began: nothing before it is known
  std::uint64_t pos;             // of the next byte
  std::uint64_t valued_end = 0;  // just past the start of the last credential that has a value
  std::uint8_t state = 0;
  std::vector<Open> open;
  std::array<char, kRecent> recent{};
  bool masking = false;

  // Reads one character; whether it is masked (inside a value read so far).
  bool read(char32_t c, std::string_view bytes) {
    bool masked = false;
    if (!open.empty()) {
      std::size_t kept = 0;        // each open credential stays at most once, in place
      std::uint64_t ended_by = 0;  // a name standing after a blank, which ends the values before it
      bool ends = false;
      for (std::size_t i = 0; i < open.size(); ++i) {
        Open o = open[i];
        if (o.phase == Phase::kAfterName) {
          o.phase = Phase::kSeparator;
          if (c == '"') {
            open[kept++] = o;
            continue;
          }
        }
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        switch (o.phase) {
          case Phase::kSeparator:
            if (blank) {
              open[kept++] = o;
            } else if (c == ':' || c == '=') {
              o.phase = Phase::kAfterSeparator;
              valued_end = std::max(valued_end, o.hit + 1);
              if (o.ends_authorization && names_end_authorization_) {
                ends = true;
                ended_by = std::max(ended_by, o.hit);
              }
              open[kept++] = o;
            }
            continue;
          case Phase::kAfterSeparator:
            if (blank) {
              open[kept++] = o;
              continue;
            }
            if (c == '"') {
              o.phase = Phase::kQuoted;
              open[kept++] = o;
              continue;
            }
            o.phase = o.authorization ? Phase::kAuthorization : Phase::kPlain;
            break;
          default:
            break;
        }
        bool value_ends = false;
        switch (o.phase) {
          case Phase::kPlain:
            value_ends = utf8::is_white_space(c) || c == '"' || c == '&' || c == ',' || c == '}';
            break;
          case Phase::kBearer:
            value_ends = utf8::is_white_space(c) || c == '"' || c == '}' || c == ',';
            break;
          case Phase::kAuthorization:
            value_ends = c == '\n' || c == '\r' || c == ',' || c == '}';
            break;
          case Phase::kQuoted:
            if (o.escaped) {
              o.escaped = false;
            } else if (c == '\\') {
              o.escaped = true;
            } else {
              value_ends = c == '"';
            }
            break;
          case Phase::kDigits:
            if (is_hex_digit(c)) {
              masked = true;
              value_ends = ++o.digits == kTokenDigits;
              if (value_ends) valued_end = std::max(valued_end, o.hit + 1);
            } else {
              value_ends = true;
            }
            break;
          default:
            break;
        }
        if (!value_ends) {
          masked = true;
          open[kept++] = o;
        }
      }
      open.resize(kept);
      if (ends) {
        std::erase_if(open, [&](const Open& o) {
          return o.phase == Phase::kAuthorization && o.hit < ended_by;
        });
      }
    }
    bool found = false;
    for (const char byte : bytes) {
      state = step(state, byte);
      recent[pos % kRecent] = fold(byte);
      ++pos;
      if (!has_findings(state)) [[likely]] {
        continue;
      }
      found = true;
      std::uint16_t patterns = kAutomaton.found[state];
      while (patterns != 0) {
        const auto p = static_cast<std::size_t>(__builtin_ctz(patterns));
        patterns = static_cast<std::uint16_t>(patterns & (patterns - 1));
        const std::uint64_t hit = pos - kPatterns[p].size();
        Open o{};
        o.hit = hit;
        if (p < kNameCount) {
          o.phase = Phase::kAfterName;
          o.authorization = p == kAuthorization;
          o.ends_authorization = ends_authorization(p) && after_blank(hit);
        } else if (p == kBearer) {
          o.phase = Phase::kBearer;
          valued_end = std::max(valued_end, hit + 1);
        } else {
          o.phase = Phase::kDigits;
        }
        open.push_back(o);
      }
    }
    if ((found || open.size() > 1) && has_same_readings()) {
      std::ranges::sort(open, [](const Open& a, const Open& b) {
        return std::tuple(a.key(), a.hit) < std::tuple(b.key(), b.hit);
      });
      const auto [first, last] = std::ranges::unique(
          open, [](const Open& a, const Open& b) { return a.key() == b.key(); });
      open.erase(first, last);
    }
    return masked;
  }

  // Whether two open credentials read the same from here on (then only the earliest is kept).
  [[nodiscard]] bool has_same_readings() const {
    for (std::size_t i = 0; i < open.size(); ++i) {
      for (std::size_t j = i + 1; j < open.size(); ++j) {
        if (open[i].key() == open[j].key()) return true;
      }
    }
    return false;
  }

  // Reads a byte inside the values open that ends none of them and starts no name or prefix:
  // only the automaton and the digit counts move. False, with nothing read, when `read` must
  // decide.
  bool read_inside_value(char byte) {
    if (open.empty()) return false;
    // Any byte that ends some value or escapes in a quoted one.
    if ((byte >= 0x09 && byte <= 0x0D) || byte == ' ' || byte == '"' || byte == '&' ||
        byte == ',' || byte == '}' || byte == '\\')
      return false;
    for (const Open& o : open) {
      if (o.escaped) return false;
      switch (o.phase) {
        case Phase::kPlain:
        case Phase::kBearer:
        case Phase::kAuthorization:
        case Phase::kQuoted:
          break;
        case Phase::kDigits:
          if (o.digits + 1 >= kTokenDigits || !is_hex_digit(static_cast<unsigned char>(byte)))
            return false;
          break;
        default:
          return false;
      }
    }
    const std::uint8_t next = step(state, byte);
    if (has_findings(next)) return false;
    for (Open& o : open) {
      if (o.phase == Phase::kDigits) ++o.digits;
    }
    state = next;
    recent[pos % kRecent] = fold(byte);
    ++pos;
    return true;
  }

  // Whether the name starting at `hit` follows a blank that is not the end of "bearer ".
  [[nodiscard]] bool after_blank(std::uint64_t hit) const {
    if (hit < start + 1 || recent[(hit - 1) % kRecent] != ' ') return false;
    constexpr std::string_view kBearerWord = "bearer ";
    if (hit < start + kBearerWord.size()) return true;
    for (std::size_t i = 0; i < kBearerWord.size(); ++i) {
      if (recent[(hit - kBearerWord.size() + i) % kRecent] != kBearerWord[i]) return true;
    }
    return false;
  }

  [[nodiscard]] bool settled() const { return open.empty() && state == 0; }

  // Where the earliest credential still open starts, or else the name or prefix that the text
  // read ends in; the end of the text read when there is neither.
  [[nodiscard]] std::uint64_t floor() const {
    std::uint64_t floor = pos - kAutomaton.partial[state];
    for (const Open& o : open) floor = std::min(floor, o.hit);
    return floor;
  }

  void forget_before(std::uint64_t at) {
    std::erase_if(open, [&](const Open& o) { return o.hit < at; });
  }
};

StreamMasker::StreamMasker() = default;
StreamMasker::~StreamMasker() = default;
StreamMasker::StreamMasker(const StreamMasker& other)
    : held_(other.held_),
      pending_(other.pending_),
      held_at_(other.held_at_),
      held_chars_(other.held_chars_),
      quiet_before_(other.quiet_before_),
      quiet_until_plain_(other.quiet_until_plain_),
      analysed_floor_(other.analysed_floor_),
      retry_size_(other.retry_size_),
      long_scan_(other.long_scan_ ? std::make_unique<Reader>(*other.long_scan_) : nullptr),
      tracker_(other.tracker_ ? std::make_unique<Reader>(*other.tracker_) : nullptr) {}
StreamMasker& StreamMasker::operator=(const StreamMasker& other) {
  if (this != &other) *this = StreamMasker(other);
  return *this;
}
StreamMasker::StreamMasker(StreamMasker&&) noexcept = default;
StreamMasker& StreamMasker::operator=(StreamMasker&&) noexcept = default;

void StreamMasker::append_characters(std::string_view text, std::string& out) {
  // A character cut between two pieces is read once it is whole.
  if (pending_.empty()) {
    const std::size_t tail = incomplete_tail(text);
    if (tail > 0) pending_.assign(text.substr(text.size() - tail));
    take(text.substr(0, text.size() - tail), out, false);
    return;
  }
  std::string joined = std::move(pending_);
  pending_.clear();
  joined += text;
  const std::size_t tail = incomplete_tail(joined);
  pending_.assign(std::string_view(joined).substr(joined.size() - tail));
  take(std::string_view(joined).substr(0, joined.size() - tail), out, false);
}

bool StreamMasker::append_byte(char byte, std::string& out) {
  // Agents stream a few characters a piece: a character read alone spares the general path's
  // work when the tracker has read all that is held.
  if (static_cast<unsigned char>(byte) < 0x80) {
    return pending_.empty() && read_alone(byte, std::string_view(&byte, 1), out);
  }
  pending_.push_back(byte);
  if (incomplete_tail(pending_) == pending_.size()) return true;  // its character goes on
  std::size_t length = 0;
  const std::optional<char32_t> c = utf8::decode_at(pending_, length);
  if (!c || length != pending_.size()) {
    pending_.pop_back();
    return false;
  }
  std::array<char, 4> bytes{};
  std::ranges::copy(pending_, bytes.begin());
  pending_.clear();
  const std::string_view whole(bytes.data(), length);
  if (!read_alone(*c, whole, out)) take(whole, out, false);
  return true;
}

bool StreamMasker::read_alone(char32_t c, std::string_view bytes, std::string& out) {
  if (long_scan_ || !tracker_) return false;
  Reader& reader = *tracker_;
  if (reader.pos != held_at_ + held_.size() || quiet_before_ > held_at_ ||
      held_chars_ >= kHeldCredentialLimit)
    return false;
  if (!reader.open.empty() || reader.valued_end > held_at_) {
    // Inside a credential, or held text that holds one: the tracker decides.
    if (bytes.size() > 1 || !reader.read_inside_value(bytes.front())) {
      reader.read(c, bytes);
      reader.forget_before(held_at_);
    }
    held_ += bytes;
    ++held_chars_;
    settle_tracked(out, false);
    return true;
  }
  // Nothing held but the start of a name or prefix.
  std::uint8_t state = reader.state;
  for (const char byte : bytes) {
    state = step(state, byte);
    if (has_findings(state)) return false;
  }
  reader.state = state;
  for (const char byte : bytes) reader.recent[reader.pos++ % Reader::kRecent] = fold(byte);
  const std::uint64_t floor = reader.pos - kAutomaton.partial[state];
  if (floor == reader.pos) {
    if (!held_.empty()) {
      out += held_;
      held_.clear();
      held_chars_ = 0;
    }
    if (bytes.size() == 1) {
      out.push_back(bytes.front());
    } else {
      out += bytes;
    }
    held_at_ = reader.pos;
    return true;
  }
  held_ += bytes;
  ++held_chars_;
  drop(emit(held_, static_cast<std::size_t>(floor - held_at_), out, true));
  return true;
}

void StreamMasker::finish(std::string& out) {
  const std::string tail = std::move(pending_);
  pending_.clear();
  take(tail, out, true);
  long_scan_.reset();
  tracker_.reset();
}

void StreamMasker::quiet_until_now() {
  quiet_before_ = held_at_ + held_.size() + pending_.size();
  quiet_until_plain_ = false;
}

void StreamMasker::take(std::string_view text, std::string& out, bool ended) {
  if (long_scan_) {
    text = scan_long(text, out);
    if (long_scan_) return;
  }
  if (!ended && held_.empty() && take_straight(text, out)) return;
  held_ += text;
  held_chars_ += utf8::count_chars(text);
  settle(out, ended);
}

bool StreamMasker::take_straight(std::string_view text, std::string& out) {
  // More bytes than the limit may be more characters than it: the held path knows what to do.
  if (text.size() > kHeldCredentialLimit) return false;
  if (!tracker_ || tracker_->pos < held_at_) tracker_ = std::make_unique<Reader>(true, held_at_);
  if (tracker_->pos != held_at_) return false;
  track(text, 0);
  tracker_->forget_before(held_at_);
  if (tracker_->valued_end > held_at_) {
    held_.assign(text);
    held_chars_ = utf8::count_chars(text);
    settle_tracked(out, false);
    return true;
  }
  const auto cut = static_cast<std::size_t>(std::max(tracker_->floor(), held_at_) - held_at_);
  emit(text, cut, out, true);
  if (cut < text.size()) {
    held_.assign(text.substr(cut));
    held_chars_ = utf8::count_chars(held_);
  }
  return true;
}

void StreamMasker::track(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const std::size_t begin = pos;
    char32_t c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
    } else if (const auto decoded = utf8::decode_at(text, pos)) {
      c = *decoded;
    } else {
      c = 0xFFFD;  // a byte that is not UTF-8 reads as one character
      ++pos;
    }
    tracker_->read(c, text.substr(begin, pos - begin));
  }
}

void StreamMasker::drop(std::size_t bytes) {
  if (bytes == held_.size()) {
    held_.clear();
    held_chars_ = 0;
    return;
  }
  held_chars_ -= utf8::count_chars(std::string_view(held_).substr(0, bytes));
  held_.erase(0, bytes);
}

void StreamMasker::settle(std::string& out, bool ended) {
  if (ended) {
    if (!held_.empty()) drop(emit(held_, held_.size(), out));
    return;
  }
  bool analysed = false;
  if (held_chars_ > kHeldCredentialLimit) {
    settle_beyond_limit(out);
    if (long_scan_) return;
    analysed = true;
  }
  if (held_.empty()) return;
  // The tracker reads each held character once; it starts afresh where the held text starts
  // when that lies past what it has read.
  if (!tracker_ || tracker_->pos < held_at_) tracker_ = std::make_unique<Reader>(true, held_at_);
  track(held_, static_cast<std::size_t>(tracker_->pos - held_at_));
  tracker_->forget_before(held_at_);
  settle_tracked(out, analysed);
}

void StreamMasker::settle_tracked(std::string& out, bool analysed) {
  const std::uint64_t floor = std::max(tracker_->floor(), held_at_);
  if (tracker_->valued_end <= held_at_) {
    // No credential with a value starts in the held text, the common case (names without their
    // separator are words): all before the earliest one that may still get a value, or a start
    // of a name or prefix that the text ends in, is settled, and nothing of it is masked.
    drop(emit(held_, static_cast<std::size_t>(floor - held_at_), out, true));
    return;
  }
  if (analysed) {
    analysed_floor_ = std::max(analysed_floor_, floor);
    return;
  }
  // While the credential that held the text back is still open, nothing changes; nor can
  // anything be settled while one open from the held text's start is.
  if (floor <= std::max(analysed_floor_, held_at_) || held_.size() < retry_size_) return;
  // It has ended: look at the held text again. Where that finds a credential still open that
  // the tracker does not see, wait for twice as much text before looking again.
  analysed_floor_ = floor;
  const std::size_t cut = credential_safe_cut(held_, held_.size());
  retry_size_ = cut == 0 ? 2 * held_.size() : 0;
  if (cut > 0) {
    drop(emit(held_, cut, out));
    tracker_->forget_before(held_at_);
  }
}

void StreamMasker::settle_beyond_limit(std::string& out) {
  std::size_t start = 0;  // settled bytes of held_, erased once at the end
  while (start < held_.size()) {
    const std::string_view held = std::string_view(held_).substr(start);
    const std::string_view window = utf8::truncate_chars(held, kHeldCredentialLimit);
    if (window.size() == held.size()) {
      // No more than the limit is held: it waits while a credential may still be open in it.
      start += emit(held, credential_safe_cut(held, held.size()), out);
      break;
    }
    // More than the limit is held: what lies before a credential still open at the limit is
    // settled now, and that credential is masked whole by the long scan, however long it runs.
    if (const std::size_t cut = credential_safe_cut(window, window.size()); cut > 0) {
      start += emit(window, cut, out);
      continue;
    }
    long_scan_ = std::make_unique<Reader>(false, held_at_);
    const std::string_view left = scan_long(held, out);
    if (long_scan_) {
      held_.clear();
      held_chars_ = 0;
      return;
    }
    start = held_.size() - left.size();
  }
  held_.erase(0, start);
  held_chars_ = utf8::count_chars(held_);
}

std::size_t StreamMasker::emit(std::string_view held, std::size_t cut, std::string& out,
                               bool plain) {
  std::size_t from = 0;
  if (quiet_before_ > held_at_) {
    // Text before the quiet point gives nothing; nor does a credential open there.
    const auto quiet =
        static_cast<std::size_t>(std::min<std::uint64_t>(quiet_before_ - held_at_, cut));
    from = quiet;
    if (!plain) {
      // The stretches are kept while `around` points into them.
      const std::vector<Span>& stretches = credential_stretches(held);
      if (const Span* around = stretch_around(stretches, quiet)) from = std::min(around->end, cut);
    }
  }
  if (from < cut) {
    const std::string_view settled = held.substr(from, cut - from);
    if (plain) {
      out += settled;
    } else {
      append_masked_part(held, from, cut, out);
    }
  }
  held_at_ += cut;
  return cut;
}

std::string_view StreamMasker::scan_long(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const auto c = utf8::decode_at(text, pos);
    if (!c) ++pos;  // a byte that is not UTF-8 reads as one character
    const std::string_view bytes = text.substr(begin, pos - begin);
    const bool masked = long_scan_->read(c.value_or(0xFFFD), bytes);
    if (held_at_ + begin < quiet_before_) {
      // A mask running on at the quiet point stays quiet to its end.
      quiet_until_plain_ = masked;
    } else if (quiet_until_plain_ && masked) {
    } else {
      quiet_until_plain_ = false;
      if (!masked) {
        out += bytes;
      } else if (!long_scan_->masking) {
        out += kRedactionMask;
      }
    }
    long_scan_->masking = masked;
    if (long_scan_->settled()) {
      long_scan_.reset();
      held_at_ += pos;
      return text.substr(pos);
    }
  }
  held_at_ += text.size();
  return {};
}

std::string redact(std::string_view text) {
  std::optional<std::string> masked = masked_if_any(text);
  return masked ? std::move(*masked) : std::string(text);
}

std::optional<std::string> masked_if_any(std::string_view text) {
  // No more characters than a stream holds: the stream would mask it whole, as the passes do.
  if (text.size() <= kHeldCredentialLimit) return masked_by_passes(text);
  // Longer: masked as a stream masks it, a credential held past the limit by the long scan. The
  // stream masks the same however the text is cut; pieces keep what it holds small.
  constexpr std::size_t kPiece = 64U << 10U;
  StreamMasker stream;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    stream.append(text.substr(at, kPiece), out);
  }
  stream.finish(out);
  if (out == text) return std::nullopt;
  return out;
}

std::size_t credential_safe_cut(std::string_view text, std::size_t limit) {
  limit = std::min(limit, text.size());
  const std::vector<Span>& stretches = credential_stretches(text);
  const Span* around = stretch_around(stretches, limit);
  return around != nullptr ? around->begin : limit;
}

std::size_t masked_text_cut(std::string_view masked, std::size_t limit) {
  limit = std::min(limit, masked.size());
  std::size_t cut = credential_safe_cut(masked, limit);
  if (cut == 0) cut = limit;  // no credential reads whole here: any place outside a mask
  if (const auto mask = mask_around(masked, cut)) cut = mask->begin;
  return cut;
}

std::size_t masked_text_start(std::string_view masked, std::size_t pos) {
  pos = std::min(pos, masked.size());
  const std::vector<Span>& stretches = credential_stretches(masked);
  if (const Span* around = stretch_around(stretches, pos))
    pos = std::min(around->end, masked.size());
  if (const auto mask = mask_around(masked, pos)) pos = mask->end;
  return pos;
}
}  // namespace dravon::providers::adapter
