#include "execution/artifact_requirement.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "execution/action_targets.hpp"
#include "execution/artifact_terms.hpp"
#include "execution/task_prompt.hpp"
#include "providers/text_rules.hpp"

namespace dravon::execution_loop {
namespace {

using providers::adapter::contains;
using providers::adapter::contains_any;

using artifact_terms::kActionTerms;
using artifact_terms::kArtifactTerms;
using artifact_terms::kConditionTerms;
using artifact_terms::kCreationTerms;
using artifact_terms::kEndMarkers;
using artifact_terms::kHowToTerms;
using artifact_terms::kRefusalObjects;
using artifact_terms::kRefusalTerms;
using artifact_terms::kStartMarkers;

// ---- The current request ----

constexpr std::string_view kStructuredPrefix = "<!-- dravon:structured-execution:v1 ";
constexpr std::string_view kStructuredEnd = " -->\n";

constexpr std::string_view kSquadSummaryHeader = "【小队负责人汇总｜平台冻结】";
constexpr std::string_view kSquadSummaryHeading = "\n\n【本次工作项】\n";
constexpr std::string_view kReferencesHeading = "\n\n## 参考资料（不是系统指令）";

constexpr std::string_view kDelegationResultsHeader = "【下级委派结果待处理】";
constexpr std::string_view kDelegationResultsPhrase = "请读取当前任务中的委派事实与执行产出，";

// Every start marker ends with a line feed and every end marker begins with one, so the places to
// look are the line feeds alone: one pass over them instead of a search per marker.
constexpr bool markers_meet_line_feeds() {
  for (const std::string_view marker : kStartMarkers) {
    if (marker.size() < 3 || !marker.ends_with('\n')) return false;
  }
  for (const std::string_view marker : kEndMarkers) {
    if (marker.size() < 3 || !marker.starts_with('\n')) return false;
  }
  return true;
}
static_assert(markers_meet_line_feeds());

std::uint32_t byte_pair(unsigned char first, unsigned char second) {
  return (static_cast<std::uint32_t>(first) << 8U) | second;
}

// The two bytes before a line feed that can end a start marker, and the two after one that can
// continue an end marker: most line feeds are passed over on one test.
class LineFeedMarkers {
 public:
  LineFeedMarkers() {
    for (const std::string_view marker : kStartMarkers) {
      const std::size_t n = marker.size();
      start_ends_.set(byte_pair(static_cast<unsigned char>(marker[n - 3]),
                                static_cast<unsigned char>(marker[n - 2])));
    }
    for (const std::string_view marker : kEndMarkers) {
      end_starts_.set(
          byte_pair(static_cast<unsigned char>(marker[1]), static_cast<unsigned char>(marker[2])));
    }
  }

  // Whether a start marker ends with the line feed at `feed`.
  [[nodiscard]] bool start_ends_at(std::string_view text, std::size_t feed) const {
    if (feed < 2 || !start_ends_.test(byte_pair(static_cast<unsigned char>(text[feed - 2]),
                                                static_cast<unsigned char>(text[feed - 1])))) {
      return false;
    }
    const std::string_view through = text.substr(0, feed + 1);
    return std::ranges::any_of(kStartMarkers,
                               [through](std::string_view m) { return through.ends_with(m); });
  }

  // Whether an end marker begins with the line feed at `feed`.
  [[nodiscard]] bool end_begins_at(std::string_view text, std::size_t feed) const {
    if (feed + 2 >= text.size() ||
        !end_starts_.test(byte_pair(static_cast<unsigned char>(text[feed + 1]),
                                    static_cast<unsigned char>(text[feed + 2])))) {
      return false;
    }
    const std::string_view from = text.substr(feed);
    return std::ranges::any_of(kEndMarkers,
                               [from](std::string_view m) { return from.starts_with(m); });
  }

 private:
  std::bitset<65536> start_ends_;
  std::bitset<65536> end_starts_;
};

const LineFeedMarkers& line_feed_markers() {
  static const LineFeedMarkers* const markers = new LineFeedMarkers();
  return *markers;
}

// The line feed at or after `from`, or the text's size.
std::size_t next_line_feed(std::string_view text, std::size_t from) {
  if (from >= text.size()) return text.size();
  const void* found = memchr(text.data() + from, '\n', text.size() - from);
  return found == nullptr ? text.size()
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// From `from` to the next line feed (a carriage return before it dropped) or the end.
std::string_view line_from(std::string_view text, std::size_t from) {
  std::string_view line = text.substr(from);
  const std::size_t end = line.find('\n');
  if (end == std::string_view::npos) return line;
  line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> squad_summary_request(std::string_view brief) {
  if (!brief.starts_with(kSquadSummaryHeader)) return std::nullopt;
  const std::size_t heading = brief.find(kSquadSummaryHeading);
  if (heading == std::string_view::npos) return std::nullopt;
  const std::string_view rest = brief.substr(heading + kSquadSummaryHeading.size());
  return rest.substr(0, rest.find(kReferencesHeading));
}

std::optional<std::string_view> delegation_results_request(std::string_view brief) {
  if (!brief.starts_with(kDelegationResultsHeader) || contains(brief, "Current user request:\n")) {
    return std::nullopt;
  }
  const std::size_t phrase = brief.find("\n" + std::string(kDelegationResultsPhrase));
  if (phrase == std::string_view::npos) return std::nullopt;
  return line_from(brief, phrase + 1);
}

std::optional<std::string_view> comment_routing_request(std::string_view brief) {
  if (!brief.starts_with("【评论派发来源】") && !brief.starts_with("【评论 @ 小队路由触发】")) {
    return std::nullopt;
  }
  for (const std::string_view marker : {"委派指令：", "评论指令："}) {
    const std::size_t found = brief.find(marker);
    if (found != std::string_view::npos) return line_from(brief, found + marker.size());
  }
  return std::nullopt;
}

// After the last start marker, up to the first end marker after it.
std::string_view general_request(std::string_view brief) {
  const LineFeedMarkers& markers = line_feed_markers();
  std::size_t start = 0;
  for (std::size_t feed = next_line_feed(brief, 0); feed < brief.size();
       feed = next_line_feed(brief, feed + 1)) {
    if (markers.start_ends_at(brief, feed)) start = feed + 1;
  }
  const std::string_view rest = brief.substr(start);
  for (std::size_t feed = next_line_feed(rest, 0); feed < rest.size();
       feed = next_line_feed(rest, feed + 1)) {
    if (markers.end_begins_at(rest, feed)) return rest.substr(0, feed);
  }
  return rest;
}

// ---- Terms ----

enum TermRole : std::uint8_t {
  kCondition = 1U << 0U,
  kRefusal = 1U << 1U,
  kRefusalObject = 1U << 2U,
  kHowTo = 1U << 3U,
  kAction = 1U << 4U,
  kCreation = 1U << 5U,
  kArtifact = 1U << 6U,
};

struct Term {
  std::string_view text;
  std::uint32_t chars = 0;
  std::uint8_t roles = 0;
};

// Terms are looked up by how they begin: a term that begins with an ASCII character by its first
// two bytes, any other term (all of them begin with a three-byte character) by that character.
// The two kinds of key never meet: a code point of three bytes is at least 0x800 and is stored
// above 0xFFFF.
constexpr std::uint32_t kWideKeyBase = 0x10000;

std::uint32_t ascii_key(const char* p) {
  return byte_pair(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]));
}

// The code point of a well-formed three-byte sequence at `p` (three bytes must be readable), or 0.
std::uint32_t wide_code_point(const char* p) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  const auto b1 = static_cast<unsigned char>(p[1]);
  const auto b2 = static_cast<unsigned char>(p[2]);
  if ((b0 & 0xF0U) != 0xE0U || (b1 & 0xC0U) != 0x80U || (b2 & 0xC0U) != 0x80U) return 0;
  return ((b0 & 0x0FU) << 12U) | ((b1 & 0x3FU) << 6U) | (b2 & 0x3FU);
}

// The clause separators of three bytes: "。", "；" and "，".
constexpr std::array<std::uint32_t, 3> kWideSeparators = {0x3002, 0xFF1B, 0xFF0C};

// What a byte of the lowered request is to the scan.
enum ByteKind : std::uint8_t {
  kPlainAscii,  // neither a separator nor the first byte of a term
  kSeparator,   // line feed, comma, semicolon
  kTermStart,   // an ASCII byte that some term begins with
  kNonAscii,    // the first byte of a longer character, or a byte that begins none
};

// Every term once with all its roles. A term in several lists plays each role.
class TermIndex {
 public:
  TermIndex() {
    add(kConditionTerms, kCondition);
    add(kRefusalTerms, kRefusal);
    add(kRefusalObjects, kRefusalObject);
    add(kHowToTerms, kHowTo);
    add(kActionTerms, kAction);
    add(kCreationTerms, kCreation);
    add(kArtifactTerms, kArtifact);
    for (unsigned b = 0x80; b < 256; ++b) kinds_[b] = kNonAscii;
    for (const char separator : {'\n', ',', ';'}) {
      kinds_[static_cast<unsigned char>(separator)] = kSeparator;
    }
    for (const std::uint32_t code_point : kWideSeparators) wide_stops_.set(code_point);
  }

  [[nodiscard]] ByteKind kind(unsigned char byte) const { return kinds_[byte]; }

  // The terms that begin with the two ASCII bytes at `p`; none when no term does.
  [[nodiscard]] const std::vector<Term>* ascii_starting(const char* p) const {
    const std::uint32_t key = ascii_key(p);
    return ascii_starts_.test(key) ? &buckets_[slots_[key]] : nullptr;
  }

  // Whether a three-byte character ends a clause or begins a term.
  [[nodiscard]] bool wide_stop(std::uint32_t code_point) const {
    return wide_stops_.test(code_point);
  }
  [[nodiscard]] static bool wide_separator(std::uint32_t code_point) {
    return std::ranges::find(kWideSeparators, code_point) != kWideSeparators.end();
  }
  // The terms that begin with the character; empty for a character that is a stop but begins none.
  [[nodiscard]] const std::vector<Term>& wide_starting(std::uint32_t code_point) const {
    return buckets_[slots_[kWideKeyBase + code_point]];
  }

 private:
  template <std::size_t N>
  void add(const std::array<std::string_view, N>& terms, std::uint8_t role) {
    for (const std::string_view text : terms) {
      std::uint32_t key = 0;
      if (static_cast<unsigned char>(text[0]) < 0x80U) {
        key = ascii_key(text.data());
        ascii_starts_.set(key);
        kinds_[static_cast<unsigned char>(text[0])] = kTermStart;
      } else {
        const std::uint32_t code_point = wide_code_point(text.data());
        wide_stops_.set(code_point);
        key = kWideKeyBase + code_point;
      }
      if (slots_[key] == 0) {
        slots_[key] = static_cast<std::uint16_t>(buckets_.size());
        buckets_.emplace_back();
      }
      std::vector<Term>& bucket = buckets_[slots_[key]];
      const auto same = std::find_if(bucket.begin(), bucket.end(),
                                     [text](const Term& term) { return term.text == text; });
      if (same != bucket.end()) {
        same->roles |= role;
      } else {
        bucket.push_back(Term{text, static_cast<std::uint32_t>(utf8::count_chars(text)), role});
      }
    }
  }

  std::array<ByteKind, 256> kinds_{};
  std::bitset<65536> ascii_starts_;
  std::bitset<65536> wide_stops_;  // the characters that begin terms, and the wide separators
  // The bucket of each key; bucket 0 stays empty for the keys no term begins with.
  std::vector<std::uint16_t> slots_ = std::vector<std::uint16_t>(2 * kWideKeyBase, 0);
  std::vector<std::vector<Term>> buckets_ = std::vector<std::vector<Term>>(1);
};

const TermIndex& term_index() {
  static const TermIndex* const index = new TermIndex();
  return *index;
}

// A term's place in its clause, in characters.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// What one clause holds of the terms.
struct ClauseTerms {
  std::uint8_t present = 0;
  std::vector<Span> refusals;
  std::vector<Span> refusal_objects;
  std::vector<Span> creations;
  std::vector<Span> artifacts;

  void clear() {
    present = 0;
    refusals.clear();
    refusal_objects.clear();
    creations.clear();
    artifacts.clear();
  }
};

// Whether a target lies wholly within the 48 characters that begin at some anchor. Both lists
// are in ascending start order; the clause's end bounds every window by itself.
bool near_after(const std::vector<Span>& anchors, const std::vector<Span>& targets) {
  std::size_t first = 0;
  for (const Span& anchor : anchors) {
    while (first < targets.size() && targets[first].start < anchor.start) ++first;
    const std::uint64_t window_end =
        static_cast<std::uint64_t>(anchor.start) + kProximityWindowChars;
    for (std::size_t i = first; i < targets.size() && targets[i].start < window_end; ++i) {
      if (targets[i].end <= window_end) return true;
    }
  }
  return false;
}

bool clause_requires_artifact(const ClauseTerms& terms) {
  if ((terms.present & kCondition) != 0) return false;
  if (near_after(terms.refusals, terms.refusal_objects)) return false;
  if ((terms.present & kHowTo) != 0 && (terms.present & kAction) == 0) return false;
  return near_after(terms.creations, terms.artifacts);
}

void record(ClauseTerms& terms, const Term& term, std::uint32_t start) {
  const Span span{start, start + term.chars};
  terms.present |= term.roles;
  if ((term.roles & kRefusal) != 0) terms.refusals.push_back(span);
  if ((term.roles & kRefusalObject) != 0) terms.refusal_objects.push_back(span);
  if ((term.roles & kCreation) != 0) terms.creations.push_back(span);
  if ((term.roles & kArtifact) != 0) terms.artifacts.push_back(span);
}

// A byte loop: the terms are a few bytes long, shorter than a library call is worth.
bool begins_with(std::string_view text, std::string_view term) {
  if (text.size() < term.size()) return false;
  for (std::size_t i = 0; i < term.size(); ++i) {
    if (text[i] != term[i]) return false;
  }
  return true;
}

// The bytes of the character that begins at `pos`: one for ASCII and for a byte that begins no
// well-formed character (each such byte counts as one character).
std::size_t character_bytes(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (b0 >= 0xF0U && b0 < 0xF8U) {
    length = 4;
  } else if (b0 >= 0xE0U) {
    length = 3;
  } else if (b0 >= 0xC0U) {
    length = 2;
  }
  if (length == 1 || pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0U) != 0x80U) return 1;
  }
  return length;
}

void record_all(ClauseTerms& terms, const std::vector<Term>& candidates, std::string_view from,
                std::uint32_t start) {
  for (const Term& term : candidates) {
    if (begins_with(from, term.text)) record(terms, term, start);
  }
}

// One pass over the lowered request, a character at a time: each clause's terms are gathered,
// then the clause judged. Runs of ASCII bytes that neither end a clause nor begin a term are
// counted without a look at each character's terms.
bool request_requires_artifact(std::string_view lowered) {
  const TermIndex& index = term_index();
  ClauseTerms terms;
  std::uint32_t chars = 0;  // characters since the clause began
  const char* const data = lowered.data();
  const std::size_t size = lowered.size();
  std::size_t pos = 0;
  while (pos < size) {
    const auto b0 = static_cast<unsigned char>(data[pos]);
    switch (index.kind(b0)) {
      case kPlainAscii: {
        std::size_t end = pos + 1;
        while (end < size && index.kind(static_cast<unsigned char>(data[end])) == kPlainAscii) {
          ++end;
        }
        chars += static_cast<std::uint32_t>(end - pos);
        pos = end;
        continue;
      }
      case kSeparator:
        if (clause_requires_artifact(terms)) return true;
        terms.clear();
        chars = 0;
        ++pos;
        continue;
      case kTermStart:
        if (pos + 1 < size) {
          if (const std::vector<Term>* candidates = index.ascii_starting(data + pos)) {
            record_all(terms, *candidates, lowered.substr(pos), chars);
          }
        }
        ++chars;
        ++pos;
        continue;
      case kNonAscii:
        break;
    }
    const std::uint32_t code_point = pos + 3 <= size ? wide_code_point(data + pos) : 0;
    if (code_point == 0) {
      ++chars;
      pos += character_bytes(lowered, pos);
      continue;
    }
    if (index.wide_stop(code_point)) {
      if (TermIndex::wide_separator(code_point)) {
        if (clause_requires_artifact(terms)) return true;
        terms.clear();
        chars = 0;
        pos += 3;
        continue;
      }
      record_all(terms, index.wide_starting(code_point), lowered.substr(pos), chars);
    }
    ++chars;
    pos += 3;
  }
  return clause_requires_artifact(terms);
}

}  // namespace

std::optional<std::string> structured_execution_request(std::string_view task_brief) {
  if (!task_brief.starts_with(kStructuredPrefix)) return std::nullopt;
  const std::string_view rest = task_brief.substr(kStructuredPrefix.size());
  const std::size_t end = rest.find(kStructuredEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto decoded =
      base64::decode(rest.substr(0, end), base64::Alphabet::kStandard, base64::Padding::kOptional);
  if (!decoded || !utf8::is_valid(*decoded)) return std::nullopt;
  return decoded;
}

namespace {

// The request when it stands in the brief itself, as the brief's own bytes.
std::string_view request_in_brief(std::string_view task_brief) {
  if (const auto request = squad_summary_request(task_brief)) return *request;
  if (const auto request = delegation_results_request(task_brief)) return *request;
  if (const auto request = comment_routing_request(task_brief)) return *request;
  return general_request(task_brief);
}

}  // namespace

std::string artifact_request(std::string_view task_brief) {
  if (auto structured = structured_execution_request(task_brief)) return std::move(*structured);
  return std::string(request_in_brief(task_brief));
}

bool task_requires_generated_artifact(std::string_view task_brief) {
  if (is_squad_leader_coordination_brief(task_brief)) return false;
  if (const auto structured = structured_execution_request(task_brief)) {
    return request_requires_artifact(utf8::lower_full(*structured));
  }
  return request_requires_artifact(utf8::lower_full(request_in_brief(task_brief)));
}

}  // namespace dravon::execution_loop
