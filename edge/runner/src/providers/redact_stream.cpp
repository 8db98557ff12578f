// The stream masker: text that arrives in pieces, masked as redact() masks it whole. A tracker
// (a CredentialReader) reads each character once and knows which credentials may still be open,
// so that held text is looked at again, through the stretches of redact_readings.cpp and the
// passes of redact_passes.cpp, only once the credential holding it back has ended. Past the held
// limit a long scan (another CredentialReader) masks a credential still open whole, holding
// nothing. Both step the automaton of redact_internal.hpp a character at a time.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "providers/redact.hpp"
#include "providers/redact_internal.hpp"

namespace dravon::providers::adapter {

namespace redaction {

namespace {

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

// Where the text ends in a platform token cut short: its prefix and 1 to 63 hexadecimal digits.
// The text's size when it does not.
std::size_t cut_token_start(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 64 &&
         is_hex_digit(static_cast<unsigned char>(text[text.size() - 1 - digits]))) {
    ++digits;
  }
  if (digits == 0 || digits == 64) return text.size();
  for (const std::size_t p : {kTaskToken, kBrokerKey}) {
    const std::string_view prefix = kPatterns[p];
    if (text.size() < digits + prefix.size()) continue;
    const std::size_t start = text.size() - digits - prefix.size();
    if (utf8::ascii_iequals(text.substr(start, prefix.size()), prefix)) return start;
  }
  return text.size();
}

}  // namespace

// Reads text a character at a time and knows which credentials may still be open at its end,
// each read alone from its name or prefix: the values of names, bearer values, platform tokens,
// URL passwords and private key bodies. The stream's long scan masks with it whatever it reads
// inside a value, an authorization value to its line's end; where a value is known only from
// what follows (a URL's password before its '@', the blanks and emphasis before a value), it
// masks as if it were one. The stream's tracker asks it where the earliest credential still
// open starts, so that held text is looked at again only once that one has ended; for that, an
// authorization value ends where a following name takes its separator on its line.
struct CredentialReader {
  enum class Phase : std::uint8_t {
    kAfterName,  // a closing quote or emphasis may follow the name
    kSeparator,  // blanks and line ends, then ':', '=' or the full-width colon
    kAfterSeparator,
    kPlain,        // a named value up to a blank, '"', '&', ',' or '}'
    kBearerValue,  // up to a blank, '"', '}' or ','
    kQuoted,       // up to an unescaped '"'
    kAuthorizationValue,
    kDigits,     // a platform token's 64 hexadecimal digits
    kIndicator,  // a block scalar's indicator, up to its line's end
    kBlock,      // the indented lines under it
    kUserInfo,   // a URL's user information; `digits` 1 once its ':' has come
    kKeyHeader,  // the rest of a private key's BEGIN line; `indent` counts its characters
    kKeyBody,    // up to "-----end"; `digits` counts what came of it
  };
  struct Open {
    Phase phase;
    bool authorization = false;  // a named value that is an authorization value
    bool escaped = false;
    bool ends_authorization = false;  // a name after a blank that ends an authorization value
    bool stands_on_line = true;       // only a quote and blanks on its line before its ':' or '='
    bool line_start = false;          // a block scalar at the start of a line
    bool spaced = false;              // a blank after a block scalar's indicator
    std::uint8_t digits = 0;
    std::uint8_t closers = 0;        // quotes and emphasis after the name
    std::uint32_t indent = 0;        // of a block scalar's line
    std::uint32_t block_indent = 0;  // of its first line
    std::uint64_t hit = 0;           // where its name or prefix starts
    // The same reading from here on, wherever it started.
    [[nodiscard]] auto key() const {
      return std::tuple(phase, authorization, escaped, ends_authorization, stands_on_line,
                        line_start, spaced, digits, closers, indent, block_indent);
    }
  };

  static constexpr std::uint8_t kTokenDigits = 64;
  static constexpr std::size_t kRecent = 32;  // bytes kept to look before a name

  CredentialReader(bool names_end_authorization, std::uint64_t at)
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
          if ((c == '"' || c == '*' || c == '`') && o.closers < 3) {
            if (c != '"' || o.closers > 0) o.stands_on_line = false;
            ++o.closers;
            open[kept++] = o;
            continue;
          }
          o.phase = Phase::kSeparator;
        }
        const bool line_end = c == '\n' || c == '\r';
        const bool blank = c == ' ' || c == '\t' || c == '\f' || line_end;
        const bool escape = c == 'n' || c == 'r' || c == 't';
        switch (o.phase) {
          case Phase::kSeparator:
            if (o.escaped) {
              o.escaped = false;
              o.stands_on_line = false;
              if (escape) open[kept++] = o;
            } else if (blank || c == '\\') {
              o.escaped = c == '\\';
              if (line_end) o.stands_on_line = false;
              open[kept++] = o;
            } else if (c == ':' || c == '=' || c == 0xFF1A) {
              o.phase = Phase::kAfterSeparator;
              valued_end = std::max(valued_end, o.hit + 1);
              if (o.ends_authorization && o.stands_on_line && c != 0xFF1A &&
                  names_end_authorization_) {
                ends = true;
                ended_by = std::max(ended_by, o.hit);
              }
              open[kept++] = o;
            }
            continue;
          case Phase::kAfterSeparator:
            if (o.escaped) {
              o.escaped = false;
              masked = true;
              if (escape) {
                open[kept++] = o;
                continue;
              }
              o.phase = o.authorization ? Phase::kAuthorizationValue : Phase::kPlain;
              o.digits = 0;
              break;  // the value started at the backslash
            }
            if (blank) {
              open[kept++] = o;
              continue;
            }
            if (c == '\\' || ((c == '*' || c == '`') && o.digits < 3)) {
              // An escape or emphasis before the value, or the value's start.
              o.escaped = c == '\\';
              o.digits = static_cast<std::uint8_t>(o.digits + (c == '\\' ? 0 : 1));
              masked = true;
              open[kept++] = o;
              continue;
            }
            o.digits = 0;
            if (c == '"') {
              o.phase = Phase::kQuoted;
              open[kept++] = o;
              continue;
            }
            if (c == '|' || c == '>') {
              o.phase = Phase::kIndicator;
              masked = true;
              open[kept++] = o;
              continue;
            }
            o.phase = o.authorization ? Phase::kAuthorizationValue : Phase::kPlain;
            break;
          case Phase::kIndicator:
            masked = true;
            if (line_end) {
              o.phase = Phase::kBlock;
              o.line_start = true;
              open[kept++] = o;
              continue;
            }
            if (c == ' ' || c == '\t') {
              o.spaced = true;
              open[kept++] = o;
              continue;
            }
            if (o.spaced) continue;  // the indicator alone was the value
            if ((c == '-' || c == '+' || (c >= '0' && c <= '9')) && o.digits < 2) {
              ++o.digits;
              open[kept++] = o;
              continue;
            }
            o.phase = Phase::kPlain;  // the indicator began a plain value
            o.digits = 0;
            break;
          case Phase::kBlock:
            if (line_end) {
              o.line_start = true;
              o.indent = 0;
              masked = true;
              open[kept++] = o;
              continue;
            }
            if (o.line_start) {
              if (c == ' ' || c == '\t') {
                o.indent = std::min<std::uint32_t>(o.indent + 1, 1U << 30U);
                masked = true;
                open[kept++] = o;
                continue;
              }
              o.line_start = false;
              if (o.indent == 0 || o.indent < o.block_indent) continue;  // the block has ended
              if (o.block_indent == 0) o.block_indent = o.indent;
            }
            masked = true;
            open[kept++] = o;
            continue;
          case Phase::kUserInfo:
            if (utf8::is_white_space(c) ||
                (c < 0x80 && std::string_view("/?#@\"'<>`\\,}&").find(static_cast<char>(c)) !=
                                 std::string_view::npos)) {
              continue;  // a '@' ends the password, anything else ends the user information
            }
            if (o.digits == 1) {
              masked = true;
            } else if (c == ':') {
              o.digits = 1;
              valued_end = std::max(valued_end, o.hit + 1);
            }
            open[kept++] = o;
            continue;
          case Phase::kKeyHeader: {
            constexpr std::string_view kKind = "private key";
            const char folded = c < 0x80 ? fold(static_cast<char>(c)) : '\0';
            ++o.indent;
            if (o.indent == 1) {
              if (c == ' ') open[kept++] = o;
              continue;
            }
            if (c == '-') {
              if (o.digits == 0 &&
                  (o.indent <= kKind.size() + 1 || o.indent > 60 || !recent_ends_with(kKind))) {
                continue;
              }
              if (++o.digits == 5) {
                o.phase = Phase::kKeyBody;
                o.digits = 0;
                valued_end = std::max(valued_end, o.hit + 1);
              }
              open[kept++] = o;
              continue;
            }
            if (o.digits == 0 && (folded == ' ' || (folded >= 'a' && folded <= 'z'))) {
              open[kept++] = o;
            }
            continue;
          }
          case Phase::kKeyBody: {
            constexpr std::string_view kEnd = "end";
            masked = true;
            if (c == '-') {
              o.digits = o.digits < 5 ? static_cast<std::uint8_t>(o.digits + 1)
                                      : static_cast<std::uint8_t>(o.digits == 5 ? 5 : 1);
            } else if (o.digits >= 5 && c < 0x80 &&
                       fold(static_cast<char>(c)) == kEnd[o.digits - 5U]) {
              if (++o.digits == 8) continue;  // "-----end": the body has ended
            } else {
              o.digits = 0;
            }
            open[kept++] = o;
            continue;
          }
          default:
            break;
        }
        bool value_ends = false;
        switch (o.phase) {
          case Phase::kPlain:
            value_ends = utf8::is_white_space(c) || c == '"' || c == '&' || c == ',' || c == '}';
            break;
          case Phase::kBearerValue:
            value_ends = utf8::is_white_space(c) || c == '"' || c == '}' || c == ',';
            break;
          case Phase::kAuthorizationValue:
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
          return o.phase == Phase::kAuthorizationValue && o.hit < ended_by;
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
      std::uint32_t patterns = kAutomaton.found[state];
      while (patterns != 0) {
        const auto p = static_cast<std::size_t>(__builtin_ctz(patterns));
        patterns = static_cast<std::uint32_t>(patterns & (patterns - 1));
        const std::uint64_t hit = pos - kPatterns[p].size();
        Open o{};
        o.hit = hit;
        if (p < kNameCount) {
          o.phase = Phase::kAfterName;
          o.authorization = p == kAuthorization;
          o.ends_authorization = ends_authorization(p) && after_blank(hit);
        } else if (p == kBearer) {
          o.phase = Phase::kBearerValue;
          valued_end = std::max(valued_end, hit + 1);
        } else if (p == kUrl) {
          o.phase = Phase::kUserInfo;
        } else if (p == kKeyBlock) {
          o.phase = Phase::kKeyHeader;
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

  // Whether the bytes read so far end with `word` (lower case).
  [[nodiscard]] bool recent_ends_with(std::string_view word) const {
    if (pos < start + word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (recent[(pos - word.size() + i) % kRecent] != word[i]) return false;
    }
    return true;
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
        case Phase::kBearerValue:
        case Phase::kAuthorizationValue:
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

  // Whether, of what was read from `from` on, nothing but names still awaiting their separators
  // (and the start of a name or prefix) is open, and no credential there has a value.
  [[nodiscard]] bool only_names_open(std::uint64_t from) const {
    return valued_end <= from && std::ranges::all_of(open, [](const Open& o) {
             return o.phase == Phase::kAfterName || o.phase == Phase::kSeparator;
           });
  }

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

}  // namespace redaction

struct StreamMasker::Reader : redaction::CredentialReader {
  using CredentialReader::CredentialReader;
};

StreamMasker::StreamMasker() = default;
StreamMasker::~StreamMasker() = default;
StreamMasker::StreamMasker(const StreamMasker& other)
    : held_(other.held_),
      pending_(other.pending_),
      held_at_(other.held_at_),
      held_chars_(other.held_chars_),
      given_before_(other.given_before_),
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
    const std::size_t tail = redaction::incomplete_tail(text);
    if (tail > 0) pending_.assign(text.substr(text.size() - tail));
    take(text.substr(0, text.size() - tail), out, false);
    return;
  }
  std::string joined = std::move(pending_);
  pending_.clear();
  joined += text;
  const std::size_t tail = redaction::incomplete_tail(joined);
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
  if (redaction::incomplete_tail(pending_) == pending_.size())
    return true;  // its character goes on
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
  if (reader.pos != held_at_ + held_.size() || given_before_ > held_at_ ||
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
    state = redaction::step(state, byte);
    if (redaction::has_findings(state)) return false;
  }
  reader.state = state;
  for (const char byte : bytes)
    reader.recent[reader.pos++ % Reader::kRecent] = redaction::fold(byte);
  const std::uint64_t floor = reader.pos - redaction::kAutomaton.partial[state];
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

bool StreamMasker::holds_only_words() {
  if (long_scan_ || held_.empty()) return false;
  if (!tracker_ || tracker_->pos < held_at_) tracker_ = std::make_unique<Reader>(true, held_at_);
  track(held_, static_cast<std::size_t>(tracker_->pos - held_at_));
  tracker_->forget_before(held_at_);
  return tracker_->only_names_open(held_at_);
}

bool StreamMasker::holds_token_start() {
  if (!holds_only_words() || given_before_ >= held_at_ + held_.size()) return false;
  const std::string_view held = held_;
  for (const std::size_t p : {redaction::kTaskToken, redaction::kBrokerKey}) {
    const std::string_view prefix = redaction::kPatterns[p];
    for (std::size_t n = 1; n < prefix.size() && n <= held.size(); ++n) {
      if (utf8::ascii_iequals(held.substr(held.size() - n), prefix.substr(0, n))) return true;
    }
  }
  return false;
}

void StreamMasker::give_held_words(std::string& out) {
  if (!holds_only_words()) return;
  // Nothing held is masked, whatever follows, but a platform token's prefix.
  const std::uint64_t end = held_at_ + held_.size();
  const std::uint64_t from = std::max(held_at_, given_before_);
  if (from < end) out.append(held_, static_cast<std::size_t>(from - held_at_));
  given_before_ = end;
}

void StreamMasker::end_text(std::string& out) {
  const std::string tail = std::move(pending_);
  pending_.clear();
  std::string_view rest = tail;
  // A value open past the held limit is masked to here by the long scan, which writes no mask
  // for a value that never came.
  if (long_scan_) rest = scan_long(rest, out);
  if (!long_scan_) {
    held_ += rest;
    if (!held_.empty()) {
      // Of a platform token cut here, the letters not given before.
      std::size_t token = redaction::cut_token_start(held_);
      if (token < held_.size() && given_before_ > held_at_) {
        token = std::max(token, static_cast<std::size_t>(given_before_ - held_at_));
      }
      const std::string_view cut_token = std::string_view(held_).substr(token);
      const std::size_t before = out.size();
      emit(held_, held_.size(), out);
      const std::string_view written = std::string_view(out).substr(before);
      if (written.ends_with(kRedactionMask) && redaction::ends_awaiting_value(held_)) {
        // A separator, an opening quote or "bearer " at the very end awaits a value that never
        // came: no mask stands for it.
        out.resize(out.size() - kRedactionMask.size());
      } else if (!cut_token.empty() && written.ends_with(cut_token)) {
        // A platform token whose digits began is masked up to here, with its prefix.
        out.resize(out.size() - cut_token.size());
        out += kRedactionMask;
      }
    }
  }
  *this = StreamMasker();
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
  if (given_before_ > held_at_) {
    // Text given before went out as it stood; a mask that reaches past it goes out whole.
    const auto given =
        static_cast<std::size_t>(std::min<std::uint64_t>(given_before_ - held_at_, cut));
    if (given > from && !plain) {
      redaction::append_masked_beyond(held, given, cut, out);
      from = cut;
    }
    from = std::max(from, given);
  }
  if (from < cut) {
    const std::string_view settled = held.substr(from, cut - from);
    if (plain) {
      out += settled;
    } else {
      redaction::append_masked_part(held, from, cut, out);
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
    if (!masked) {
      if (held_at_ + begin >= given_before_) out += bytes;  // text given before went out
    } else if (!long_scan_->masking) {
      out += kRedactionMask;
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

}  // namespace dravon::providers::adapter
