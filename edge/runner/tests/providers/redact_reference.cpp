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

// The blanks a name that ends an authorization value stands apart from its separator by.
bool is_separator_space(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Blanks, line ends, and the escaped line ends and tabs of compact JSON: what may stand between a
// name and its separator and between the separator and its value. Their length at `pos`.
std::size_t gap_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (is_separator_space(text[pos]) || is_line_end(text[pos])) return 1;
  if (text[pos] == '\\' && pos + 1 < text.size() &&
      std::string_view("nrt").find(text[pos + 1]) != npos)
    return 2;
  return 0;
}

std::size_t skip_gap(std::string_view text, std::size_t pos) {
  while (const std::size_t n = gap_at(text, pos)) pos += n;
  return pos;
}

// The lines of the completion protocol, where no value starts.
bool protocol_line_at(std::string_view lower, std::size_t pos) {
  return lower.substr(pos).starts_with("dravon_result:") ||
         lower.substr(pos).starts_with("<!-- dravon_final_response_");
}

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
    if (stops.find(text[pos]) != npos || white_space_at(text, pos) != 0 ||
        text.substr(pos).starts_with("<!--"))
      return pos;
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
         text[end] != '}' && !text.substr(end).starts_with("<!--")) {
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

// The end of a block scalar whose indicator ends at `pos`, where its line ends: the lines under it
// indented as the first of them (at least one blank), blank lines between, up to a line less
// indented or of the completion protocol; without such lines, `pos`.
std::size_t block_end(std::string_view text, std::string_view lower, std::size_t pos,
                      std::size_t indicator_end) {
  std::size_t end = indicator_end;
  std::size_t indent_of_block = 0;
  while (pos < text.size() && is_line_end(text[pos])) {
    ++pos;
    std::size_t indent = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos, ++indent;
    if (pos >= text.size()) break;
    if (is_line_end(text[pos])) continue;
    if (indent == 0 || indent < indent_of_block || protocol_line_at(lower, pos)) break;
    if (indent_of_block == 0) indent_of_block = indent;
    while (pos < text.size() && !is_line_end(text[pos])) ++pos;
    end = pos;
  }
  return end;
}

// The value that the name ending just before `pos` stands for, read in `text` alone; nothing
// when it stands for none. `mask_at`: where the masks of earlier passes stand in `text`.
std::optional<std::pair<std::size_t, std::size_t>> named_value(
    std::string_view text, std::string_view lower, std::size_t pos, bool authorization,
    const std::vector<std::size_t>& mask_at = {}) {
  for (int closers = 0;
       closers < 3 && pos < text.size() && std::string_view("\"*`").contains(text[pos]); ++closers)
    ++pos;
  pos = skip_gap(text, pos);
  if (text.substr(pos).starts_with(":") || text.substr(pos).starts_with("=")) {
    ++pos;
  } else if (text.substr(pos).starts_with("\xEF\xBC\x9A")) {
    pos += 3;
  } else {
    return std::nullopt;
  }
  std::size_t begin = skip_gap(text, pos);
  // Emphasis closing around the name and its separator, when a blank follows it.
  std::size_t emphasis = begin;
  while (emphasis < begin + 3 && emphasis < text.size() &&
         std::string_view("*`").contains(text[emphasis]))
    ++emphasis;
  if (emphasis > begin && gap_at(text, emphasis) != 0) begin = skip_gap(text, emphasis);
  if (protocol_line_at(lower, begin)) return std::nullopt;
  if (begin < text.size() && text[begin] == '"') {
    ++begin;
    return std::pair{begin, quoted_value_end(text, begin)};
  }
  if (begin < text.size() && (text[begin] == '|' || text[begin] == '>')) {
    std::size_t end = begin + 1;
    while (end < begin + 3 && end < text.size() &&
           std::string_view("+-0123456789").contains(text[end]))
      ++end;
    std::size_t line = end;
    while (line < text.size() && (text[line] == ' ' || text[line] == '\t')) ++line;
    if (line < text.size() && is_line_end(text[line])) {
      return std::pair{begin, block_end(text, lower, line, end)};
    }
  }
  if (authorization) return std::pair{begin, authorization_value_end(text, lower, begin)};
  if (std::ranges::binary_search(mask_at, begin)) {
    return std::pair{begin, begin + kRedactionMask.size()};
  }
  return std::pair{begin, plain_value_end(text, begin, "\"&,}")};
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges named_values(const Rendering& r, std::string_view name) {
  Ranges ranges;
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = r.lower.find(name, search);
    if (hit == npos) break;
    const auto value =
        named_value(r.text, r.lower, hit + name.size(), name == "authorization", r.mask_at);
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

// The password of each URL's user information: after "://", up to an '@' with no '/', '?', '#',
// quote, blank and the like before it, from after its first ':'.
Ranges url_passwords(const Rendering& r) {
  Ranges ranges;
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = r.text.find("://", search);
    if (hit == npos) break;
    search = hit + 3;
    std::size_t end = hit + 3;
    while (end < r.text.size() && std::string_view("/?#@\"'<>`\\,}&").find(r.text[end]) == npos &&
           white_space_at(r.text, end) == 0)
      ++end;
    const std::size_t colon = r.text.find(':', hit + 3);
    if (end < r.text.size() && r.text[end] == '@' && colon < end && colon + 1 < end) {
      ranges.push_back({colon + 1, end});
      search = end;
    }
  }
  return ranges;
}

// The body of each private key block: "-----BEGIN ", up to 48 letters and blanks, "PRIVATE
// KEY-----", then from past the blanks after it to its last character that is no blank before
// "-----END", a line of the completion protocol or the text's end.
Ranges key_bodies(const Rendering& r) {
  Ranges ranges;
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = r.lower.find("-----begin ", search);
    if (hit == npos) break;
    search = hit + 1;
    std::size_t header = hit + 11;
    while (header < hit + 59 && header < r.lower.size() &&
           !r.lower.substr(header).starts_with("private key-----") &&
           (r.lower[header] == ' ' || (r.lower[header] >= 'a' && r.lower[header] <= 'z')))
      ++header;
    if (header > hit + 58 || !r.lower.substr(header).starts_with("private key-----")) continue;
    const std::size_t begin = skip_gap(r.text, header + 16);
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < r.text.size() && !r.lower.substr(pos).starts_with("-----end") &&
           !protocol_line_at(r.lower, pos)) {
      if (const std::size_t gap = gap_at(r.text, pos)) {
        pos += gap;
      } else {
        end = ++pos;
      }
    }
    if (end > begin) {
      ranges.push_back({begin, end});
      search = end;
    }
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
  if (lower.find("://") != npos) apply(url_passwords(r));
  for (const std::string_view name : kNames) {
    if (lower.find(name) != npos) apply(named_values(r, name));
  }
  if (lower.find("bearer ") != npos) apply(bearer_values(r));
  for (const std::string_view prefix :
       {proof_headers::kTaskTokenPrefix, proof_headers::kBrokerKeyPrefix}) {
    if (lower.find(prefix) != npos) apply(platform_tokens(r, prefix));
  }
  if (lower.find("-----begin") != npos) apply(key_bodies(r));
  if (masks.empty()) return std::string(text);
  return with_values_taken_in(text, masks);
}

}  // namespace dravon::providers::adapter
