// The whole-text passes: redaction is defined as a series of passes, one per pattern in a fixed
// order, each over the text the previous ones left. Masks hold no ASCII letter, digit, '-', '_' or
// blank, so a mask never takes part in an occurrence of any pattern: the occurrences a pass meets
// are those of the original text that no earlier mask touched. One scan of the original
// (redact_automaton.cpp) finds every occurrence of every pattern; the passes then run over those
// occurrences alone, reading the text as the earlier passes left it (original bytes with masked
// spans standing in for opaque runs), and the output is written once at the end. A value whose
// name an earlier value took in is read alone (redact_readings.cpp) and masked too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "providers/redact.hpp"
#include "providers/redact_internal.hpp"

namespace dravon::providers::adapter::redaction {

namespace {

// An unquoted value runs to a blank or one of `stops`, or to a comment's opening.
std::size_t plain_value_end(Cursor cursor, std::string_view stops) {
  while (!cursor.at_end()) {
    if (cursor.is_any_of(stops) || cursor.is_white_space()) return cursor.pos();
    if (cursor.is('<') && comment_opens_at(cursor.text(), cursor.pos())) return cursor.pos();
    cursor.advance();
  }
  return cursor.pos();
}

// The end of a block scalar's value, from the line end after its indicator (which ends at
// `indicator_end`): the last of the lines under it indented as its first, blank lines between
// them, up to a line less indented or of the completion protocol. Without such lines only the
// indicator is the value. kOpenEnd while the text, still growing, may add to it.
std::size_t block_end(Cursor line, std::size_t indicator_end, bool ended, std::size_t& reach) {
  std::size_t last = indicator_end;
  std::size_t block_indent = 0;
  while (true) {
    line.advance();  // the line end
    std::size_t indent = 0;
    for (; line.is(' ') || line.is('\t'); ++indent) line.advance();
    if (line.at_end()) return ended ? last : kOpenEnd;
    if (line.at_line_end()) continue;
    if (indent == 0 || indent < block_indent) return last;
    block_indent = std::max(block_indent, indent);
    if (line.original()) {
      const std::size_t marker = protocol_marker_at(line.text(), line.pos());
      if (marker != 0 && marker != kOpenMarker) {
        reach = line.pos() + marker;
        return last;
      }
    }
    while (!line.at_end() && !line.at_line_end()) line.advance();
    if (line.at_end()) return ended ? line.pos() : kOpenEnd;
    last = line.pos();
  }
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

}  // namespace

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

ValueStart value_start(Cursor cursor, bool ended) {
  using Kind = ValueStart::Kind;
  const std::string_view text = cursor.text();
  // A closing quote, or emphasis around the name ("`api_key`:", "**password**:").
  for (int closers = 0; closers < 3 && cursor.is_any_of("\"*`"); ++closers) cursor.advance();
  cursor.skip_gap_spaces();
  if (cursor.at_end() || cursor.at_unfinished_gap()) {
    return {ended ? Kind::kNotAName : Kind::kOpenName};
  }
  const std::size_t separator = cursor.separator_length();
  if (separator == 0) return {Kind::kNotAName};
  cursor.advance(separator);
  cursor.skip_gap_spaces();
  // Emphasis that closes around the name and its separator ("**Password:** v").
  if (cursor.is_any_of("*`")) {
    Cursor after = cursor;
    for (int n = 0; n < 3 && after.is_any_of("*`"); ++n) after.advance();
    if (!ended && (after.at_end() || after.at_unfinished_gap())) return {Kind::kOpen, cursor.pos()};
    if (after.original() &&
        (is_gap_space(text[after.pos()]) || escaped_space_at(text, after.pos()) != 0)) {
      cursor = after;
      cursor.skip_gap_spaces();
    }
  }
  if (cursor.at_end() || (!ended && cursor.at_unfinished_gap())) {
    return {ended ? Kind::kPlain : Kind::kOpen, cursor.pos()};
  }
  if (cursor.original()) {
    const std::size_t marker = protocol_marker_at(text, cursor.pos());
    if (marker == kOpenMarker && !ended) return {Kind::kOpen, cursor.pos()};
    if (marker != 0 && marker != kOpenMarker) {
      return {Kind::kNone, cursor.pos(), cursor.pos() + marker};
    }
  }
  if (cursor.is('"')) return {Kind::kQuoted, cursor.pos() + 1};
  if (cursor.is('|') || cursor.is('>')) {
    Cursor line = cursor;
    line.advance();
    for (int n = 0; n < 2 && line.is_any_of("+-0123456789"); ++n) line.advance();
    const std::size_t indicator_end = line.pos();
    while (line.is(' ') || line.is('\t')) line.advance();
    if (line.at_line_end()) {
      std::size_t reach = 0;
      const std::size_t end = block_end(line, indicator_end, ended, reach);
      return {Kind::kBlock, cursor.pos(), end, reach == 0 ? end : reach};
    }
    if (line.at_end() && !ended) return {Kind::kOpen, cursor.pos()};
  }
  return {Kind::kPlain, cursor.pos()};
}

Covered url_password(std::string_view text, std::size_t hit, bool ended) {
  using Kind = Covered::Kind;
  constexpr std::string_view kStops = "/?#@\"'<>`\\,}&";
  std::size_t colon = std::string_view::npos;
  std::size_t pos = hit + kPatterns[kUrl].size();
  for (; pos < text.size(); ++pos) {
    if (kStops.find(text[pos]) != std::string_view::npos || white_space_at(text, pos)) break;
    if (text[pos] == ':' && colon == std::string_view::npos) colon = pos;
  }
  if (pos >= text.size()) return {ended ? Kind::kNo : Kind::kOpen};
  if (text[pos] != '@' || colon == std::string_view::npos || colon + 1 == pos) return {};
  return {Kind::kYes, colon + 1, pos, pos + 1};
}

std::size_t key_stop_at(std::string_view text, std::size_t pos) {
  constexpr std::string_view kEndLine = "-----end";
  if (word_at(text, pos, kEndLine) == Match::kYes) return kEndLine.size();
  const std::size_t marker = protocol_marker_at(text, pos);
  return marker == kOpenMarker ? 0 : marker;
}

Covered key_body(Cursor cursor, bool ended) {
  using Kind = Covered::Kind;
  constexpr std::string_view kHeaderEnd = "private key-----";
  constexpr std::size_t kLongestKind = 48;
  const std::string_view text = cursor.text();
  const Covered open{ended ? Kind::kNo : Kind::kOpen};
  cursor.advance(kPatterns[kKeyBlock].size());
  if (cursor.at_end()) return open;
  if (!cursor.is(' ')) return {};
  bool header = false;
  for (std::size_t n = 0; n <= kLongestKind && !header; ++n) {
    if (cursor.at_end()) return open;
    if (!cursor.original()) return {};
    const Match match = word_at(text, cursor.pos(), kHeaderEnd);
    if (match == Match::kPrefix) return open;
    if (match == Match::kYes) {
      cursor.advance(kHeaderEnd.size());
      header = true;
      break;
    }
    const char c = fold(text[cursor.pos()]);
    if (c != ' ' && (c < 'a' || c > 'z')) return {};
    cursor.advance();
  }
  if (!header) return {};
  cursor.skip_gap_spaces();
  const std::size_t begin = cursor.pos();
  std::size_t last = begin;  // past the body's last character that is no blank
  while (!cursor.at_end()) {
    if (cursor.original()) {
      const std::size_t pos = cursor.pos();
      if (const std::size_t stop = key_stop_at(text, pos); stop != 0) {
        return {Kind::kYes, begin, last, pos};
      }
      if (is_gap_space(text[pos])) {
        cursor.advance();
        continue;
      }
      if (const std::size_t escaped = escaped_space_at(text, pos); escaped != 0) {
        cursor.advance(escaped);
        continue;
      }
    }
    cursor.advance();
    last = cursor.pos();
  }
  return ended ? Covered{Kind::kYes, begin, last, cursor.pos()} : Covered{Kind::kOpen, begin};
}

NextNameAfterBlank::Found NextNameAfterBlank::at_or_after(std::size_t pos) {
  Found best;
  for (std::size_t i = 0; i < kEndAuthorization.size(); ++i) {
    const std::size_t pattern = kEndAuthorization[i];
    const std::vector<std::size_t>& list = (*at_)[pattern];
    std::size_t& index = index_[i];
    while (index < list.size()) {
      const std::size_t hit = list[index];
      if (hit != 0 && hit - 1 >= pos && text_[hit - 1] == ' ' && !starts_bearer_value(text_, hit)) {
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

Scratch& scratch() {
  thread_local Scratch space;
  return space;
}

namespace {

// An unquoted authorization value ends at its line's end (or a ',', '}' or a comment's opening),
// or earlier before a
// blank followed by one of the names that end it; the blank goes with the value. Nothing when
// the text ends first. The passes read a text that has ended: a name at its end that no
// separator follows ends nothing.
std::optional<std::size_t> authorization_value_end(std::string_view text, std::size_t begin,
                                                   NextNameAfterBlank& next_name) {
  std::size_t line_end = text.find_first_of("\n\r,}", begin);
  const std::size_t line = std::min(line_end, text.size()) - begin;
  // A comment opening on the line ends it too: a boundary marker after the value stays whole.
  if (const std::size_t comment = text.substr(begin, line).find(kCommentOpening);
      comment != std::string_view::npos) {
    line_end = begin + comment;
  }
  const NextNameAfterBlank::Found following = next_name.at_or_after(begin);
  if (following.blank < line_end && !following.unknown) return following.blank + 1;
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
    const ValueStart start = value_start(Cursor(text, masks, hit + length), true);
    const std::size_t begin = start.begin;
    std::size_t end = 0;
    switch (start.kind) {
      case ValueStart::Kind::kQuoted:
        end = quoted_value_end(Cursor(text, masks, begin));
        break;
      case ValueStart::Kind::kBlock:
        end = start.end;
        break;
      case ValueStart::Kind::kPlain: {
        const Cursor value(text, masks, begin);
        if (authorization) {
          // Read in the original: no earlier mask ends inside it.
          end = authorization_value_end(text, begin, next_name).value_or(text.size());
        } else if (value.at_mask()) {
          // A value the pass of a URL's password masked: the rest of the URL stays.
          end = std::ranges::lower_bound(masks, begin, {}, &Span::begin)->end;
        } else {
          end = plain_value_end(value, "\"&,}");
        }
        break;
      }
      default:  // no value: no separator, or a line of the completion protocol where it starts
        search = hit + length;
        continue;
    }
    out.push_back({begin, end});
    search = end;
  }
}

void url_pass(std::string_view text, const Occurrences& at, std::vector<Span>& out) {
  std::size_t search = 0;
  for (const std::size_t hit : at[kUrl]) {
    if (hit < search) continue;
    const Covered password = url_password(text, hit, true);
    if (password.kind != Covered::Kind::kYes) continue;
    out.push_back({password.begin, password.end});
    search = password.end;
  }
}

void key_pass(std::string_view text, const Occurrences& at, const std::vector<Span>& masks,
              std::vector<Span>& out) {
  const std::size_t length = kPatterns[kKeyBlock].size();
  std::size_t search = 0;
  for (const std::size_t hit : at[kKeyBlock]) {
    if (hit < search || touched(masks, hit, length)) continue;
    const Covered body = key_body(Cursor(text, masks, hit), true);
    if (body.kind != Covered::Kind::kYes || body.begin == body.end) continue;
    out.push_back({body.begin, body.end});
    search = body.end;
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

// A name that an earlier value took in still stands for a value: read alone it may reach past
// the value that took in its name ("api_key=S1access_token = \"S2\""), and no character of it may
// be left. Such values join the masks: one that a mask already holds adds nothing, one that runs
// into a mask joins it.
void add_values_taken_in(std::string_view text, const Occurrences& at, std::vector<Span>& masks) {
  Scratch& space = scratch();
  std::vector<Span>& taken_in = space.taken_in;
  taken_in.clear();
  ReadAlone read(text, at, true);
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
  for (const std::size_t pattern : kPassOrder) {
    if (at[pattern].empty()) continue;
    added.clear();
    if (pattern < kNameCount) {
      named_pass(text, at, pattern, masks, added);
    } else if (pattern == kBearer) {
      bearer_pass(text, at, masks, added);
    } else if (pattern == kUrl) {
      url_pass(text, at, added);
    } else if (pattern == kKeyBlock) {
      key_pass(text, at, masks, added);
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

}  // namespace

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

bool ends_awaiting_value(std::string_view text) {
  std::vector<Span>& masks = scratch().masks;
  return masks_by_passes(text, masks) && masks.back().begin == text.size();
}

void append_masked_beyond(std::string_view text, std::size_t given, std::size_t cut,
                          std::string& out) {
  std::vector<Span>& masks = scratch().masks;
  bool any = masks_by_passes(text, masks);
  if (any && cut < text.size() &&
      std::ranges::any_of(masks, [&](const Span& m) { return m.begin < cut && cut < m.end; })) {
    text = text.substr(0, cut);
    any = masks_by_passes(text, masks);
  }
  std::size_t copied = given;
  for (const Span& span : masks) {
    // An empty value at the cut is the next part's, unless nothing follows.
    if (!any || span.begin > cut || (span.begin == cut && cut < text.size())) break;
    if (span.begin < given) {
      if (span.end <= given) continue;
      out += kRedactionMask;  // its start went out; what follows of it never does
    } else {
      out.append(text.substr(copied, span.begin - copied));
      out += kRedactionMask;
    }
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

}  // namespace dravon::providers::adapter::redaction
