// Credentials read one at a time, each from its own name or prefix in the original text alone,
// and what that tells a text still growing: where it may be cut so that its two sides mask as the
// whole would (the stretches no cut may split). The passes (redact_passes.cpp) read a value whose
// name another value took in the same way; the stream masker (redact_stream.cpp) asks for the
// stretches where it settles held text, and the cuts of redact.cpp are made from them.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "providers/redact_internal.hpp"

namespace dravon::providers::adapter::redaction {

namespace {

const std::vector<Span> kNoMasks;

std::size_t open_if_at_end(std::string_view text, std::size_t end) {
  return end >= text.size() ? kOpenEnd : end;
}

}  // namespace

std::size_t StopFinder::from(std::size_t pos) {
  if (pos >= from_ && pos <= stop_) return stop_;
  std::size_t end = pos;
  if (line_end_) {
    end = std::min(text_.find_first_of(stops_, pos), text_.size());
    if (const std::size_t comment = text_.substr(pos, end - pos).find(kCommentOpening);
        comment != std::string_view::npos) {
      end = pos + comment;
    }
  } else {
    while (end < text_.size() && stops_.find(text_[end]) == std::string_view::npos &&
           !white_space_at(text_, end) && !comment_opens_at(text_, end)) {
      ++end;
    }
  }
  from_ = pos;
  stop_ = end;
  return end;
}

std::optional<Reading> ReadAlone::at(std::size_t pattern, std::size_t hit) {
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
    return Reading{hit, after, open_if_at_end(text_, bearer_.from(after)), ValueRule::kBearerValue};
  }
  if (pattern == kUrl || pattern == kKeyBlock) {
    const Covered covered = pattern == kUrl ? url_password(text_, hit, ended_)
                                            : key_body(Cursor(text_, kNoMasks, hit), ended_);
    switch (covered.kind) {
      case Covered::Kind::kNo:
        return std::nullopt;
      case Covered::Kind::kOpen:
        return Reading{hit, kOpenEnd, kOpenEnd, ValueRule::kFixed};
      case Covered::Kind::kYes:
        break;
    }
    if (pattern == kUrl) {
      return Reading{hit, covered.begin, covered.end, ValueRule::kFixed, covered.reach};
    }
    // A key's body reads on past its END line where a value masked first hides that line: the
    // reading ends just inside what stops it.
    return Reading{hit, covered.begin, covered.reach >= text_.size() ? kOpenEnd : covered.reach + 1,
                   ValueRule::kKeyBody};
  }
  const ValueStart start = value_start(Cursor(text_, kNoMasks, after), ended_);
  switch (start.kind) {
    case ValueStart::Kind::kNotAName:
      return std::nullopt;
    case ValueStart::Kind::kOpenName:
      // The text ends before a separator: no value yet, nor is one known to follow.
      return Reading{hit, kOpenEnd, kOpenEnd, ValueRule::kFixed};
    case ValueStart::Kind::kOpen:
      return Reading{hit, text_.size(), kOpenEnd, ValueRule::kFixed};
    case ValueStart::Kind::kNone:
      // No value: and no cut parts the name from the protocol's marker (cut before its end, the
      // name would take what came of the marker as its value).
      return Reading{hit, kOpenEnd, start.end, ValueRule::kFixed};
    case ValueStart::Kind::kQuoted:
      return Reading{hit, start.begin,
                     open_if_at_end(text_, quoted_value_end(Cursor(text_, kNoMasks, start.begin))),
                     ValueRule::kQuoted};
    case ValueStart::Kind::kBlock:
      return Reading{hit, start.begin, start.end, ValueRule::kFixed,
                     start.end == kOpenEnd ? 0 : start.reach};
    case ValueStart::Kind::kPlain:
      break;
  }
  const std::size_t begin = start.begin;
  if (pattern == kAuthorization) {
    const std::size_t line_end = line_.from(begin);
    const NextNameAfterBlank::Found following = next_name_.at_or_after(begin);
    std::size_t end = line_end < text_.size() ? line_end : kOpenEnd;
    if (following.blank < line_end && !following.unknown) end = following.blank + 1;
    // A name at the end of a text still growing may yet take its separator.
    if (following.blank < line_end && following.unknown && !ended_) end = kOpenEnd;
    return Reading{hit, begin, end, ValueRule::kFixed};
  }
  return Reading{hit, begin, open_if_at_end(text_, named_.from(begin)), ValueRule::kNamedPlain};
}

std::size_t ReadAlone::read_on(ValueRule rule, std::size_t from) {
  switch (rule) {
    case ValueRule::kNamedPlain:
      return open_if_at_end(text_, named_.from(from));
    case ValueRule::kBearerValue:
      return open_if_at_end(text_, bearer_.from(from));
    case ValueRule::kQuoted:
      return open_if_at_end(text_, quoted_value_end(Cursor(text_, kNoMasks, from)));
    case ValueRule::kKeyBody: {
      const std::size_t stop = key_stop_from(from);
      return stop >= text_.size() ? kOpenEnd : stop + 1;
    }
    case ValueRule::kFixed:
      break;
  }
  return from;
}

std::size_t ReadAlone::key_stop_from(std::size_t pos) {
  if (pos >= key_from_ && pos <= key_stop_) return key_stop_;
  std::size_t stop = pos;
  while (stop < text_.size() && key_stop_at(text_, stop) == 0) ++stop;
  key_from_ = pos;
  key_stop_ = stop;
  return stop;
}

namespace {

// The greatest end among the readings at positions [from, to) of an order of them: for each
// level j, the greatest over every run of 2^j positions, so that any range is two runs.
class GreatestEnds {
 public:
  GreatestEnds(const std::vector<Reading>& readings, const std::vector<std::size_t>& order,
               std::vector<std::size_t>& levels)
      : count_(order.size()), levels_(&levels) {
    levels.resize(count_ * static_cast<std::size_t>(std::bit_width(count_)));
    for (std::size_t k = 0; k < count_; ++k) levels[k] = readings[order[k]].end;
    for (std::size_t j = 1, run = 2; run <= count_; ++j, run *= 2) {
      const std::size_t* below = levels.data() + (j - 1) * count_;
      std::size_t* level = levels.data() + j * count_;
      for (std::size_t k = 0; k + run <= count_; ++k) {
        level[k] = std::max(below[k], below[k + run / 2]);
      }
    }
  }
  // `from` < `to`.
  [[nodiscard]] std::size_t over(std::size_t from, std::size_t to) const {
    const auto j = static_cast<std::size_t>(std::bit_width(to - from) - 1);
    const std::size_t* level = levels_->data() + j * count_;
    return std::max(level[from], level[to - (std::size_t{1} << j)]);
  }

 private:
  std::size_t count_;
  const std::vector<std::size_t>* levels_;
};

// A value whose reading stops inside another value goes on after that one when the passes mask
// the other first: the passes read a value around earlier masks. Every reading is extended as if
// every other value were masked before it, until none changes: an end no earlier than the
// passes give. A value that holds the reading's own name never extends it: masked first, it
// breaks the name, and the value is then read alone; masked later, it was not there to read
// around. So a quoted value inside an authorization value ends at its closing quote.
void extend_around_values(ReadAlone& read, std::vector<Reading>& readings) {
  Scratch& space = scratch();
  std::vector<std::size_t>& order = space.order;
  order.resize(readings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return readings[i].value_begin; });
  std::vector<std::size_t>& begins = space.begins;
  begins.resize(order.size());
  constexpr int kMostRounds = 4;
  for (int round = 0; round <= kMostRounds; ++round) {
    for (std::size_t k = 0; k < order.size(); ++k) begins[k] = readings[order[k]].value_begin;
    const GreatestEnds greatest(readings, order, space.greatest_ends);
    bool changed = false;
    for (Reading& r : readings) {
      if (r.rule == ValueRule::kFixed) continue;
      // The values begun after the reading's name: one begun at or before it that reaches past
      // the reading's end holds the name.
      const auto after_name =
          static_cast<std::size_t>(std::ranges::upper_bound(begins, r.hit) - begins.begin());
      while (r.end != kOpenEnd) {
        const auto begun =
            static_cast<std::size_t>(std::ranges::upper_bound(begins, r.end) - begins.begin());
        if (begun <= after_name) break;
        const std::size_t reach = greatest.over(after_name, begun);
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

}  // namespace

// The stretches of the text that masking cannot cut apart: each credential from its name or
// prefix to the end of its value, those that overlap joined into one, and the end of
// the text when it leaves a credential, a name or a prefix open (then the last stretch ends at
// kOpenEnd). Ascending and apart; valid until the next call on this thread.
const std::vector<Span>& credential_stretches(std::string_view text) {
  Scratch& space = scratch();
  std::vector<Reading>& readings = space.readings;
  readings.clear();
  if (Occurrences& at = space.fresh_occurrences(); find_occurrences(text, &at)) {
    ReadAlone read(text, at, false);
    for (std::size_t pattern = 0; pattern < kPatternCount; ++pattern) {
      for (const std::size_t hit : at[pattern]) {
        if (auto reading = read.at(pattern, hit)) readings.push_back(*reading);
      }
    }
    extend_around_values(read, readings);
  }
  std::vector<Span>& spans = space.spans;
  spans.clear();
  for (const Reading& r : readings) {
    // An unquoted value that ends at a comment's opening ends there only once the whole opening
    // has come.
    std::size_t end = std::max(r.end, r.reach);
    if (r.rule == ValueRule::kKeyBody && r.end != kOpenEnd) {
      end = r.end - 1 + key_stop_at(text, r.end - 1);
    } else if (r.reach == 0 && r.end < text.size() && comment_opens_at(text, r.end)) {
      end += kCommentOpening.size();
    }
    spans.push_back({r.hit, end});
  }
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

}  // namespace dravon::providers::adapter::redaction
