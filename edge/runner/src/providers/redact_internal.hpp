#pragma once

// Private to the masker's sources (redact*.cpp): the names and prefixes it looks for, the automaton
// that finds them, and what the whole-text passes, the readings of single credentials and the
// stream masker share. How the parts meet is told at the top of redact.cpp.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/proof_headers.hpp"
#include "base/utf8.hpp"

namespace dravon::providers::adapter::redaction {

inline constexpr std::size_t kPatternCount = 17;
inline constexpr std::size_t kAuthorization = 0;
inline constexpr std::size_t kNameCount = 12;
inline constexpr std::size_t kBearer = 12;
inline constexpr std::size_t kTaskToken = 13;
inline constexpr std::size_t kBrokerKey = 14;
inline constexpr std::size_t kKeyBlock = 15;  // a private key block's BEGIN line
inline constexpr std::size_t kUrl = 16;       // a URL, whose user information may hold a password

// The names in the order the passes apply them; kPassOrder gives the order of all.
inline constexpr std::array<std::string_view, kPatternCount> kPatterns = {
    "authorization",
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
    proof_headers::kBrokerKeyPrefix,
    "-----begin",
    "://"};

// A URL's password first, so that a name in its user information takes no more than the password
// as its value; a key block last, reading around every value inside it.
inline constexpr std::array<std::size_t, kPatternCount> kPassOrder = {
    kUrl, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kBearer, kTaskToken, kBrokerKey, kKeyBlock};

// An unquoted authorization value ends before a blank followed by one of these names.
inline constexpr std::array<std::size_t, 9> kEndAuthorization = {1, 2, 3, 4, 5, 6, 11, 9, 10};

// A deterministic automaton over byte classes that reports every occurrence of every pattern,
// ASCII case folded, in one left-to-right scan. The states where a pattern ends are numbered from
// kFoundStates up, so a scan learns whether it found anything from the state alone.
struct Automaton {
  static constexpr std::size_t kMaxStates = 256;
  static constexpr std::size_t kFoundStates = 128;
  static constexpr std::size_t kMaxClasses = 32;
  std::array<std::array<std::uint8_t, kMaxClasses>, kMaxStates> next{};
  std::array<std::uint8_t, 256> byte_class{};
  std::array<std::uint32_t, kMaxStates> found{};  // patterns ending in each state, as bits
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
    a.found[state] |= static_cast<std::uint32_t>(1U << p);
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

inline constexpr Automaton kAutomaton = build_automaton();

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
inline constexpr ByteTransitions kByteTransitions = build_byte_transitions();
static_assert(kByteTransitions.size() > Automaton::kFoundStates);

constexpr bool has_findings(std::uint8_t state) { return state >= Automaton::kFoundStates; }

inline std::uint8_t step(std::uint8_t state, char byte) {
  return kByteTransitions[state][static_cast<unsigned char>(byte)];
}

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

inline constexpr bool ends_authorization(std::size_t pattern) {
  return std::ranges::find(kEndAuthorization, pattern) != kEndAuthorization.end();
}

inline bool is_hex_digit(char32_t c) {
  return c < 0x80 && hex::digit_value(static_cast<char>(c)) >= 0;
}

// The blanks that a name's separator and its value may stand apart from it by on one line; an
// authorization value ends before a following name only where that name's separator follows so.
inline bool is_separator_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// What may stand between a name and its separator, and between the separator and its value:
// blanks, line ends, and the line ends and tabs of compact JSON, written as two characters.
inline bool is_gap_space(char c) { return is_separator_space(c) || is_line_end(c); }
// 2 where an escaped line end or tab starts at `pos`, else 0.
inline std::size_t escaped_space_at(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && text[pos] == '\\' &&
                 (text[pos + 1] == 'n' || text[pos + 1] == 'r' || text[pos + 1] == 't')
             ? 2
             : 0;
}

// The full-width colon, a separator as ':' and '=' are.
inline constexpr std::string_view kWideColon = "\xEF\xBC\x9A";

// The completion protocol's lines: no value starts at one of these, so the line stays whole.
inline constexpr std::array<std::string_view, 2> kProtocolMarkers = {"dravon_result:",
                                                                     "<!-- dravon_final_response_"};
// An unquoted value ends before a comment's opening, so a boundary marker after it stays whole.
inline constexpr std::string_view kCommentOpening = "<!--";

enum class Match : std::uint8_t { kNo, kPrefix, kYes };
// Whether `word` (lower case) starts at `pos` in any ASCII case; kPrefix when the text ends
// inside it.
inline Match word_at(std::string_view text, std::size_t pos, std::string_view word) {
  const std::size_t n = std::min(word.size(), text.size() - std::min(pos, text.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (fold(text[pos + i]) != word[i]) return Match::kNo;
  }
  return n == word.size() ? Match::kYes : Match::kPrefix;
}
// The length of a protocol marker at `pos`; 0 when there is none, kOpenMarker when the text ends
// inside the start of one.
inline constexpr std::size_t kOpenMarker = std::string_view::npos;
inline std::size_t protocol_marker_at(std::string_view text, std::size_t pos) {
  std::size_t found = 0;
  for (const std::string_view marker : kProtocolMarkers) {
    const Match m = word_at(text, pos, marker);
    if (m == Match::kYes) return marker.size();
    if (m == Match::kPrefix && pos < text.size()) found = kOpenMarker;
  }
  return found;
}
inline bool comment_opens_at(std::string_view text, std::size_t pos) {
  return text.substr(pos, kCommentOpening.size()) == kCommentOpening;
}

// Whether a White_Space character starts at `pos`.
inline bool white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return byte == ' ' || (byte >= '\t' && byte <= '\r');
  std::size_t next = pos;
  const auto c = utf8::decode_at(text, next);
  return c && utf8::is_white_space(*c);
}

// Start positions of every occurrence of every pattern, ascending per pattern; false when there
// are none. Without `at`: only whether there is any.
[[nodiscard]] bool find_occurrences(std::string_view text, Occurrences* at);

// The end of a credential that the text ends inside: text still to come may complete or lengthen
// it.
inline constexpr std::size_t kOpenEnd = std::string_view::npos;

// The start of the longest end of the text that begins a name or prefix without completing it,
// or the text's size.
[[nodiscard]] std::size_t unfinished_pattern_start(std::string_view text);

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
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] bool at_end() const { return !at_mask() && pos_ >= text_.size(); }
  // Whether the character here is an original one and `c`.
  [[nodiscard]] bool is(char c) const { return original() && text_[pos_] == c; }
  [[nodiscard]] bool at_line_end() const { return original() && is_line_end(text_[pos_]); }
  [[nodiscard]] bool is_any_of(std::string_view set) const {
    return original() && set.find(text_[pos_]) != std::string_view::npos;
  }
  [[nodiscard]] bool is_white_space() const { return original() && white_space_at(text_, pos_); }
  [[nodiscard]] bool at_mask() const {
    return next_mask_ < masks_->size() && (*masks_)[next_mask_].begin == pos_;
  }
  [[nodiscard]] bool original() const { return !at_mask() && pos_ < text_.size(); }
  // The length of a separator here (':', '=' or the full-width colon), 0 when there is none.
  [[nodiscard]] std::size_t separator_length() const {
    if (is(':') || is('=')) return 1;
    if (!original() || !text_.substr(pos_).starts_with(kWideColon)) return 0;
    const bool masked =
        next_mask_ < masks_->size() && (*masks_)[next_mask_].begin < pos_ + kWideColon.size();
    return masked ? 0 : kWideColon.size();
  }
  // Whether the text ends here inside what may yet become a separator or an escaped blank.
  [[nodiscard]] bool at_unfinished_gap() const {
    if (!original()) return false;
    const std::string_view rest = text_.substr(pos_);
    return rest == "\\" || (rest.size() < kWideColon.size() && kWideColon.starts_with(rest));
  }
  void advance() {
    if (at_mask()) {
      pos_ = (*masks_)[next_mask_++].end;
    } else if (pos_ < text_.size()) {
      ++pos_;
    }
  }
  void advance(std::size_t count) {
    for (; count > 0; --count) advance();
  }
  // Blanks, line ends and escaped line ends and tabs.
  void skip_gap_spaces() {
    while (original()) {
      if (is_gap_space(text_[pos_])) {
        ++pos_;
      } else if (escaped_space_at(text_, pos_) != 0 && !mask_starts_at(pos_ + 1)) {
        pos_ += 2;
      } else {
        break;
      }
    }
  }

 private:
  [[nodiscard]] bool mask_starts_at(std::size_t pos) const {
    return next_mask_ < masks_->size() && (*masks_)[next_mask_].begin == pos;
  }

  std::string_view text_;
  const std::vector<Span>* masks_;
  std::size_t pos_;
  std::size_t next_mask_ = 0;
};

// Whether an earlier mask broke the occurrence at [begin, begin + length).
[[nodiscard]] bool touched(const std::vector<Span>& masks, std::size_t begin, std::size_t length);

// A quoted value from after its opening quote: up to the closing quote (a backslash takes the
// next character with it), or the end of the text.
[[nodiscard]] std::size_t quoted_value_end(Cursor cursor);

// How a name's value starts, read from just after the name: past a closing quote or Markdown
// emphasis, blanks and line ends, its separator, more of them (and emphasis followed by a
// blank). In a text that has ended, the text's end starts an empty value.
struct ValueStart {
  enum class Kind : std::uint8_t {
    kNotAName,  // no separator follows
    kOpenName,  // the text ends before it is known whether a separator follows
    kNone,      // the value would start at a line of the completion protocol: there is none
    kOpen,      // the text ends where the value would start
    kQuoted,    // from `begin`, just after the opening quote
    kBlock,     // an indented block under its indicator, from the indicator at `begin` to `end`
    kPlain,     // an unquoted value from `begin`
  };
  Kind kind = Kind::kNotAName;
  std::size_t begin = 0;
  std::size_t end = 0;    // kNone: past the marker; kBlock: the block's end, or kOpenEnd
  std::size_t reach = 0;  // kBlock: past the protocol's marker that ended it, else `end`
};
[[nodiscard]] ValueStart value_start(Cursor cursor, bool ended);

// A stretch a credential of its own kind covers: a URL's password, a private key's body.
struct Covered {
  enum class Kind : std::uint8_t { kNo, kOpen, kYes };
  Kind kind = Kind::kNo;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t reach = 0;  // past what ended it (the '@', the END line's start or the marker)
};
// The password of the user information that follows a "://" at `hit`, in the original text.
[[nodiscard]] Covered url_password(std::string_view text, std::size_t hit, bool ended);
// The body of the private key whose BEGIN line starts at `hit`: from past the line and the blanks
// after it to its last character before the END line (or a line of the completion protocol, or
// the end of the text). kYes with begin == end: an empty body.
[[nodiscard]] Covered key_body(Cursor cursor, bool ended);
// The length of what ends a private key's body at `pos` (its END line's "-----end", a protocol
// marker); 0 when nothing does.
[[nodiscard]] std::size_t key_stop_at(std::string_view text, std::size_t pos);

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
  Found at_or_after(std::size_t pos);

 private:
  std::string_view text_;
  const Occurrences* at_;
  std::array<std::size_t, kEndAuthorization.size()> index_{};
};

// How a value read alone ends, for continuing it past a value it runs into.
enum class ValueRule : std::uint8_t { kNamedPlain, kBearerValue, kQuoted, kKeyBody, kFixed };

// A credential as one occurrence starts it, read in the original text alone: from the name or
// prefix to the end of its value (kOpenEnd when the text ends first).
struct Reading {
  std::size_t hit;
  std::size_t value_begin;
  std::size_t end;
  ValueRule rule;
  // Past what ended the value, where more than its end settles it (0: its end); a cut before it
  // would end the value elsewhere.
  std::size_t reach = 0;
};

// Where a value read alone that holds `pos` ends, for one set of stop characters. The last answer
// is kept: every position up to it has the same one, so values nested in one another (a name
// inside another's value, again and again) are not read once each.
class StopFinder {
 public:
  // `stops` are the stop characters besides White_Space, or with `line_end` the only ones.
  StopFinder(std::string_view text, std::string_view stops, bool line_end = false)
      : text_(text), stops_(stops), line_end_(line_end) {}
  std::size_t from(std::size_t pos);

 private:
  std::string_view text_;
  std::string_view stops_;
  bool line_end_;
  std::size_t from_ = 1;
  std::size_t stop_ = 0;
};

// Reads credentials as single occurrences start them, in the original text alone. In a text that
// has `ended`, a name at its end that no separator follows stands for nothing; in one still
// growing it may yet take one.
class ReadAlone {
 public:
  ReadAlone(std::string_view text, const Occurrences& at, bool ended)
      : text_(text),
        ended_(ended),
        next_name_(text, at),
        named_(text, "\"&,}"),
        bearer_(text, "\"},"),
        line_(text, "\n\r,}", true) {}

  // The reading an occurrence of a pattern starts, or nothing when it starts none. Occurrences
  // of the authorization name are asked for in ascending order.
  std::optional<Reading> at(std::size_t pattern, std::size_t hit);
  // A value read on from `from`, after a value it ran into.
  std::size_t read_on(ValueRule rule, std::size_t from);

 private:
  std::size_t key_stop_from(std::size_t pos);

  std::string_view text_;
  bool ended_;
  NextNameAfterBlank next_name_;
  StopFinder named_;
  StopFinder bearer_;
  StopFinder line_;
  std::size_t key_from_ = 1;  // the last key body's stop found from key_from_ on
  std::size_t key_stop_ = 0;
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
  std::vector<std::size_t> greatest_ends;
  std::vector<Reading> readings;
  std::vector<Span> spans;
  std::vector<Span> stretches;

  Occurrences& fresh_occurrences() {
    for (std::vector<std::size_t>& positions : at) positions.clear();
    return at;
  }
};
// This thread's.
Scratch& scratch();

// The stretches of the text that masking cannot cut apart: each credential from its name or
// prefix to the end of its value, those that overlap joined into one, and the end of
// the text when it leaves a credential, a name or a prefix open (then the last stretch ends at
// kOpenEnd). Ascending and apart; valid until the next call on this thread.
[[nodiscard]] const std::vector<Span>& credential_stretches(std::string_view text);
// The stretch that holds `pos` strictly inside it, if any.
[[nodiscard]] const Span* stretch_around(const std::vector<Span>& stretches, std::size_t pos);

// The passes over the whole text: the masked text, or nothing when nothing is masked.
[[nodiscard]] std::optional<std::string> masked_by_passes(std::string_view text);
// Whether the passes mask an empty value at the very end of the text: a separator, an opening
// quote or "bearer " that the text ends on.
[[nodiscard]] bool ends_awaiting_value(std::string_view text);
// Appends text[given, cut) masked as the passes mask text[0, cut) inside the whole text, the text
// before `given` having gone out as it stood: a mask that reaches past `given` is written whole.
void append_masked_beyond(std::string_view text, std::size_t given, std::size_t cut,
                          std::string& out);
// Appends text[from, cut) masked as the passes mask it inside the whole text.
void append_masked_part(std::string_view text, std::size_t from, std::size_t cut, std::string& out);

}  // namespace dravon::providers::adapter::redaction
