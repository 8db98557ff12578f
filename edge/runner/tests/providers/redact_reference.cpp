#include "providers/redact_reference.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/proof_headers.hpp"
#include "base/utf8.hpp"
#include "providers/redact.hpp"

namespace dravon::providers::adapter {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The names whose values are masked, in the order they are handled.
constexpr std::array<std::string_view, 12> kNames = {
    "authorization", "x-api-key",  "x_api_key",  "api-key",  "api_key", "access-token",
    "access_token",  "access-key", "access_key", "password", "secret",  "token"};

// An unquoted authorization value ends before the blank in front of the next of these.
constexpr std::array<std::string_view, 9> kAfterAuthorization = {
    " x-api-key",    " x_api_key", " api-key",  " api_key", " access-token",
    " access_token", " token",     " password", " secret"};

// A line's end is none of them: a name, its separator and the start of its value share a line.
bool is_separator_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Length of the White_Space character at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return (byte == ' ' || (byte >= '\t' && byte <= '\r')) ? 1 : 0;
  std::size_t next = pos;
  const auto c = utf8::decode_at(text, next);
  return (c && utf8::is_white_space(*c)) ? next - pos : 0;
}

std::size_t skip_separator_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_separator_space(text[pos])) ++pos;
  return pos;
}

// A mask and the original bytes it stands for (none for an empty value).
struct Mask {
  std::size_t begin;
  std::size_t end;
};

// The text as the passes have left it (the original with its masks written in), its
// lower-cased twin that the passes search, and where each mask starts in it.
struct Rendering {
  std::string text;
  std::string lower;
  std::vector<std::size_t> mask_at;
};

Rendering render(std::string_view original, const std::vector<Mask>& masks) {
  Rendering r;
  std::size_t copied = 0;
  for (const Mask& mask : masks) {
    r.text.append(original.substr(copied, mask.begin - copied));
    r.mask_at.push_back(r.text.size());
    r.text += kRedactionMask;
    copied = mask.end;
  }
  r.text.append(original.substr(copied));
  r.lower = utf8::ascii_lower(r.text);
  return r;
}

// Replaces the rendered ranges [begin, end), ascending and apart, by masks. A value starts at
// an original byte or a mask and ends at an original byte or the end of the text; the masks
// inside it become part of its mask.
std::vector<Mask> masked(const std::vector<Mask>& masks, const Rendering& r,
                         const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  // The original position at a rendered one that starts an original byte or a mask.
  const auto original_at = [&](std::size_t pos) {
    const auto after = std::ranges::upper_bound(r.mask_at, pos);
    if (after == r.mask_at.begin()) return pos;
    const std::size_t k = static_cast<std::size_t>(after - r.mask_at.begin()) - 1;
    if (r.mask_at[k] == pos) return masks[k].begin;
    return masks[k].end + (pos - r.mask_at[k] - kRedactionMask.size());
  };
  std::vector<Mask> out;
  std::size_t k = 0;
  for (const auto& [begin, end] : ranges) {
    while (k < masks.size() && r.mask_at[k] < begin) out.push_back(masks[k++]);
    while (k < masks.size() && r.mask_at[k] < end) ++k;
    out.push_back({original_at(begin), original_at(end)});
  }
  while (k < masks.size()) out.push_back(masks[k++]);
  return out;
}

// End of a quoted value starting after its opening quote: the closing quote (backslash escapes
// honoured), or the end of the text.
std::size_t quoted_value_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (text[pos] == '\\') {
      pos += 2;
      continue;
    }
    if (text[pos] == '"') return pos;
    ++pos;
  }
  return text.size();
}

std::size_t plain_value_end(std::string_view text, std::size_t pos, std::string_view stops) {
  while (pos < text.size()) {
    if (stops.find(text[pos]) != npos || white_space_at(text, pos) != 0) return pos;
    ++pos;
  }
  return pos;
}

// Whether the name ending just before `pos` stands as a name: an optional quotation mark, blanks,
// then ':' or '='.
bool stands_as_name(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '"') ++pos;
  pos = skip_separator_spaces(text, pos);
  return pos < text.size() && (text[pos] == ':' || text[pos] == '=');
}

// Where an unquoted authorization value starting at `begin` ends: its line's end (or a ',' or
// '}'), or before the blank in front of a following name on the line that stands as a name and
// does not start a bearer value; the blank goes with the value.
std::size_t authorization_value_end(std::string_view text, std::string_view lower,
                                    std::size_t begin) {
  std::size_t end = begin;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != ',' &&
         text[end] != '}') {
    ++end;
  }
  for (std::size_t blank = begin; blank < end; ++blank) {
    if (text[blank] != ' ' || (blank >= 6 && lower.substr(blank - 6, 7) == "bearer ")) continue;
    for (const std::string_view name : kAfterAuthorization) {
      if (lower.substr(blank, name.size()) == name && stands_as_name(text, blank + name.size())) {
        return blank + 1;
      }
    }
  }
  return end;
}

// The value that the name ending just before `pos` stands for, read in `text` alone; nothing
// when it stands for none.
std::optional<std::pair<std::size_t, std::size_t>> named_value(std::string_view text,
                                                               std::string_view lower,
                                                               std::size_t pos,
                                                               bool authorization) {
  if (pos < text.size() && text[pos] == '"') ++pos;
  pos = skip_separator_spaces(text, pos);
  if (pos >= text.size() || (text[pos] != ':' && text[pos] != '=')) return std::nullopt;
  std::size_t begin = skip_separator_spaces(text, pos + 1);
  // The line ends before a value starts: there is none.
  if (begin < text.size() && (text[begin] == '\n' || text[begin] == '\r')) return std::nullopt;
  if (begin < text.size() && text[begin] == '"') {
    ++begin;
    return std::pair{begin, quoted_value_end(text, begin)};
  }
  if (authorization) return std::pair{begin, authorization_value_end(text, lower, begin)};
  return std::pair{begin, plain_value_end(text, begin, "\"&,}")};
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges named_values(const Rendering& r, std::string_view name) {
  Ranges ranges;
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = r.lower.find(name, search);
    if (hit == npos) break;
    const auto value = named_value(r.text, r.lower, hit + name.size(), name == "authorization");
    if (!value) {
      search = hit + name.size();
      continue;
    }
    ranges.push_back(*value);
    search = value->second;
  }
  return ranges;
}

Ranges bearer_values(const Rendering& r) {
  constexpr std::string_view kBearer = "bearer ";
  Ranges ranges;
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = r.lower.find(kBearer, search);
    if (hit == npos) break;
    const std::size_t begin = hit + kBearer.size();
    const std::size_t end = plain_value_end(r.text, begin, "\"},");
    ranges.push_back({begin, end});
    search = end;
  }
  return ranges;
}

Ranges platform_tokens(const Rendering& r, std::string_view prefix) {
  constexpr std::size_t kDigits = 64;
  Ranges ranges;
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = r.lower.find(prefix, search);
    if (hit == npos) break;
    const std::size_t digits = hit + prefix.size();
    bool hex_follows = digits + kDigits <= r.text.size();
    for (std::size_t i = digits; hex_follows && i < digits + kDigits; ++i) {
      hex_follows = hex::digit_value(r.text[i]) >= 0;
    }
    if (!hex_follows) {
      search = digits;
      continue;
    }
    ranges.push_back({hit, digits + kDigits});
    search = digits + kDigits;
  }
  return ranges;
}

// A name that a mask took in still stands for its value, read in the original text alone: that
// value is masked too, joining any mask it runs into.
std::string with_values_taken_in(std::string_view text, const std::vector<Mask>& pass_masks) {
  const std::string lower = utf8::ascii_lower(text);
  std::vector<std::pair<std::size_t, std::size_t>> masks;
  for (const Mask& mask : pass_masks) masks.push_back({mask.begin, mask.end});
  const auto taken_in = [&](std::size_t begin, std::size_t end) {
    for (const auto& [mask_begin, mask_end] : masks) {
      if (mask_begin < end && begin < mask_end) return true;
    }
    return false;
  };
  Ranges added;
  for (const std::string_view name : kNames) {
    for (std::size_t hit = lower.find(name); hit != npos; hit = lower.find(name, hit + 1)) {
      if (!taken_in(hit, hit + name.size())) continue;
      if (const auto value = named_value(text, lower, hit + name.size(), name == "authorization")) {
        added.push_back(*value);
      }
    }
  }
  constexpr std::string_view kBearer = "bearer ";
  for (std::size_t hit = lower.find(kBearer); hit != npos; hit = lower.find(kBearer, hit + 1)) {
    if (!taken_in(hit, hit + kBearer.size())) continue;
    added.push_back({hit + kBearer.size(), plain_value_end(text, hit + kBearer.size(), "\"},")});
  }
  // The masks of the passes stay as they are; an added value inside one (or empty at its end)
  // adds nothing, one that overlaps masks joins them.
  std::ranges::sort(added);
  std::vector<std::pair<std::size_t, std::size_t>> all;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < masks.size() || j < added.size()) {
    const bool mask = j == added.size() || (i < masks.size() && masks[i].first <= added[j].first);
    const auto span = mask ? masks[i++] : added[j++];
    if (!all.empty() && span.first < all.back().second) {
      all.back().second = std::max(all.back().second, span.second);
    } else if (!mask && !all.empty() && span.second <= all.back().second) {
    } else {
      all.push_back(span);
    }
  }
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : all) {
    out.append(text.substr(copied, begin - copied));
    out += kRedactionMask;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string reference_redact(std::string_view text) {
  // Masks hold no ASCII letter and are bracketed, so masking never makes a new occurrence of a
  // name, "bearer " or a prefix: the passes needed are known from the text as given.
  const std::string lower = utf8::ascii_lower(text);
  std::vector<Mask> masks;
  Rendering r{std::string(text), lower, {}};
  const auto apply = [&](const Ranges& ranges) {
    if (ranges.empty()) return;
    masks = masked(masks, r, ranges);
    r = render(text, masks);
  };
  for (const std::string_view name : kNames) {
    if (lower.find(name) != npos) apply(named_values(r, name));
  }
  if (lower.find("bearer ") != npos) apply(bearer_values(r));
  for (const std::string_view prefix :
       {proof_headers::kTaskTokenPrefix, proof_headers::kBrokerKeyPrefix}) {
    if (lower.find(prefix) != npos) apply(platform_tokens(r, prefix));
  }
  if (masks.empty()) return std::string(text);
  return with_values_taken_in(text, masks);
}

}  // namespace dravon::providers::adapter
