#include "providers/redact_reference.hpp"

#include <array>
#include <cstddef>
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

bool is_separator_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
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

// The text and its ASCII-lower-cased twin, rebuilt by each pass. The mask has no ASCII letters,
// so the twin stays the lower-cased text.
struct Twin {
  std::string text;
  std::string lower;
};

struct TwinView {
  std::string_view text;
  std::string_view lower;
};

class PassWriter {
 public:
  // The lower-cased twin is only written when a later pass will search it.
  PassWriter(TwinView in, bool keep_lower) : in_(in), keep_lower_(keep_lower) {
    const std::size_t room = in.text.size() + in.text.size() / 2;
    out_.text.reserve(room);
    if (keep_lower_) out_.lower.reserve(room);
  }
  // Copies the input up to `begin`, writes the mask, and resumes copying at `end`.
  void mask(std::size_t begin, std::size_t end) {
    out_.text.append(in_.text.substr(copied_, begin - copied_));
    out_.text += kRedactionMask;
    if (keep_lower_) {
      out_.lower.append(in_.lower.substr(copied_, begin - copied_));
      out_.lower += kRedactionMask;
    }
    copied_ = end;
  }
  Twin finish() {
    out_.text.append(in_.text.substr(copied_));
    if (keep_lower_) out_.lower.append(in_.lower.substr(copied_));
    return std::move(out_);
  }

 private:
  TwinView in_;
  bool keep_lower_;
  Twin out_;
  std::size_t copied_ = 0;
};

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

// The earliest occurrence at or after a position of any of a fixed set of patterns. Queries in one
// pass only move forward, so each pattern's next occurrence is searched for again only once the
// query has passed it: linear over the pass.
class NextOccurrence {
 public:
  explicit NextOccurrence(std::string_view lower) : lower_(lower) { next_.fill(0); }
  std::size_t at_or_after(std::size_t pos) {
    std::size_t best = npos;
    for (std::size_t i = 0; i < kAfterAuthorization.size(); ++i) {
      if (next_[i] != npos && (!searched_[i] || next_[i] < pos)) {
        next_[i] = lower_.find(kAfterAuthorization[i], pos);
        searched_[i] = true;
      }
      if (next_[i] < best) best = next_[i];
    }
    return best;
  }

 private:
  std::string_view lower_;
  std::array<std::size_t, kAfterAuthorization.size()> next_{};
  std::array<bool, kAfterAuthorization.size()> searched_{};
};

std::size_t plain_value_end(std::string_view text, std::size_t pos, std::string_view stops) {
  while (pos < text.size()) {
    if (stops.find(text[pos]) != npos || white_space_at(text, pos) != 0) return pos;
    ++pos;
  }
  return pos;
}

Twin mask_named_values(TwinView in, std::string_view name, bool keep_lower) {
  const std::string_view text = in.text;
  const std::string_view lower = in.lower;
  const bool authorization = name == "authorization";
  PassWriter writer(in, keep_lower);
  NextOccurrence next_name(lower);
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = lower.find(name, search);
    if (hit == npos) break;
    std::size_t pos = hit + name.size();
    if (pos < text.size() && text[pos] == '"') ++pos;
    pos = skip_separator_spaces(text, pos);
    if (pos >= text.size() || (text[pos] != ':' && text[pos] != '=')) {
      search = hit + name.size();
      continue;
    }
    std::size_t begin = skip_separator_spaces(text, pos + 1);
    std::size_t end = 0;
    if (begin < text.size() && text[begin] == '"') {
      ++begin;
      end = quoted_value_end(text, begin);
    } else if (authorization) {
      // To its line's end, or before the blank in front of a following name on the line.
      end = begin;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != ',' &&
             text[end] != '}') {
        ++end;
      }
      const std::size_t following = next_name.at_or_after(begin);
      if (following < end) end = following + 1;  // the blank goes with the value
    } else {
      end = plain_value_end(text, begin, "\"&,}");
    }
    writer.mask(begin, end);
    search = end;
  }
  return writer.finish();
}

Twin mask_bearer_values(TwinView in, bool keep_lower) {
  constexpr std::string_view kBearer = "bearer ";
  PassWriter writer(in, keep_lower);
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = in.lower.find(kBearer, search);
    if (hit == npos) break;
    const std::size_t begin = hit + kBearer.size();
    const std::size_t end = plain_value_end(in.text, begin, "\"},");
    writer.mask(begin, end);
    search = end;
  }
  return writer.finish();
}

Twin mask_platform_tokens(TwinView in, std::string_view prefix, bool keep_lower) {
  constexpr std::size_t kDigits = 64;
  PassWriter writer(in, keep_lower);
  std::size_t search = 0;
  while (true) {
    const std::size_t hit = in.lower.find(prefix, search);
    if (hit == npos) break;
    const std::size_t digits = hit + prefix.size();
    bool hex_follows = digits + kDigits <= in.text.size();
    for (std::size_t i = digits; hex_follows && i < digits + kDigits; ++i) {
      hex_follows = hex::digit_value(in.text[i]) >= 0;
    }
    if (!hex_follows) {
      search = digits;
      continue;
    }
    writer.mask(hit, digits + kDigits);
    search = digits + kDigits;
  }
  return writer.finish();
}

}  // namespace

std::string reference_redact(std::string_view text) {
  // Masks hold no ASCII letter and are bracketed, so masking never makes a new occurrence of a
  // name, "bearer " or a prefix: the passes needed are known from the text as given.
  const std::string lower = utf8::ascii_lower(text);
  enum class Kind { kNamed, kBearer, kPlatformToken };
  struct Pass {
    Kind kind;
    std::string_view pattern;
  };
  std::vector<Pass> passes;
  for (const std::string_view name : kNames) {
    if (lower.find(name) != npos) passes.push_back({Kind::kNamed, name});
  }
  if (lower.find("bearer ") != npos) passes.push_back({Kind::kBearer, "bearer "});
  for (const std::string_view prefix :
       {proof_headers::kTaskTokenPrefix, proof_headers::kBrokerKeyPrefix}) {
    if (lower.find(prefix) != npos) passes.push_back({Kind::kPlatformToken, prefix});
  }
  if (passes.empty()) return std::string(text);
  Twin current;
  TwinView view{text, lower};
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const bool keep_lower = i + 1 < passes.size();
    switch (passes[i].kind) {
      case Kind::kNamed:
        current = mask_named_values(view, passes[i].pattern, keep_lower);
        break;
      case Kind::kBearer:
        current = mask_bearer_values(view, keep_lower);
        break;
      case Kind::kPlatformToken:
        current = mask_platform_tokens(view, passes[i].pattern, keep_lower);
        break;
    }
    view = TwinView{current.text, current.lower};
  }
  return std::move(current.text);
}

}  // namespace dravon::providers::adapter
