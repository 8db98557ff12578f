/*
 * Parses one JSON text straight into a caller's struct, driven by a RecordType table of members
 * rather than by code for each struct. A record may arrive as an object keyed by member name or as
 * an array in declared order, and both forms end up in the same per-member dispatch, which
 * recurses for nested records and lists. The reading methods share one cursor and one nesting
 * budget and return false on failure; callers pass that false straight up, so the first error
 * recorded is the one reported. The entry point reads the record first and then checks that
 * nothing but whitespace follows.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "contracts/record_codec.hpp"
#include "contracts/wire_text.hpp"

namespace dravon_contracts_client::wire {

namespace {

// Arrays and objects may nest 127 deep; entering the 128th fails.
constexpr int kDepthBudget = dravon::json::kMaxDepth + 1;

// Only the field that matches `kind` is meaningful; the others keep their zero. As `number` fills
// it, kUnsigned covers integers written without a minus and kSigned strictly negative ones, so 5
// lands in `u` and -5 in `i`.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Doubles go through append_double, so error text shows them as the writer would: 1.0 prints as
// `1.0`, not `1`.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::kSigned:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::kFloat:
      break;
  }
  std::string out = "floating point `";
  append_double(out, n.f);
  return out + "`";
}

// Takes an int so that the -1 which `peek` returns at the end of the text can be passed in and is
// simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A pull reader over one body. Every error records the byte offset where reading stopped,
// following the error positions of the record reader this contract was first served with:
// "position" errors sit after the last byte consumed, "peek" errors include the byte that
// was looked at.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Turns the stored byte offset into a position only now, so successful reads never pay for it.
  // It moves the error out, so call it once, after a failure.
  ReadError take_error() {
    error_.position = dravon::json::position_at(s_, error_.offset);
    return std::move(error_);
  }

  // Trailing whitespace is accepted; another byte, even a second complete value, fails.
  bool end() {
    if (peek_ws() >= 0) return fail_peek("trailing characters");
    return true;
  }

  // The bracket chooses the form: '[' gives members by position, '{' members by key. Another value
  // becomes a type error naming the struct. The nesting level taken by `enter` is given back here,
  // so sibling records don't use up the budget.
  bool record(const RecordType& type, void* out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '[') {
      if (!enter()) return false;
      const bool ok = record_array(type, out);
      ++depth_;
      return ok;
    }
    if (c == '{') {
      if (!enter()) return false;
      const bool ok = record_object(type, out);
      ++depth_;
      return ok;
    }
    return invalid_type(std::string("struct ").append(type.name));
  }

  // A generic value; `out` null skips it.
  bool any(nlohmann::json* out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        if (out) *out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        if (out) *out = true;
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        if (out) *out = false;
        return true;
      case '"': {
        ++i_;
        // A skipped string is still fully checked for escapes, control characters and UTF-8; its
        // text lands in scratch_ merely to be thrown away. Skipping therefore rejects the same
        // malformed input as reading.
        if (!out) return string(scratch_);
        std::string str;
        if (!string(str)) return false;
        *out = std::move(str);
        return true;
      }
      case '[': {
        if (!enter()) return false;
        if (out) *out = nlohmann::json::array();
        if (!list_elements([&] {
              if (!out) return any(nullptr);
              nlohmann::json element;
              if (!any(&element)) return false;
              out->push_back(std::move(element));
              return true;
            })) {
          return false;
        }
        ++depth_;
        return true;
      }
      case '{': {
        if (!enter()) return false;
        if (out) *out = nlohmann::json::object();
        // Local rather than key_, because nested objects recurse through this method, and because
        // a caller may still rely on key_.
        std::string key;
        bool first = true;
        for (;;) {
          bool done = false;
          if (!next_key(first, key, done)) return false;
          if (done) break;
          if (!colon()) return false;
          if (out) {
            // A repeated key keeps its last value.
            if (!any(&(*out)[key])) return false;
          } else if (!any(nullptr)) {
            return false;
          }
        }
        ++i_;  // '}'
        ++depth_;
        return true;
      }
      default:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (c == '-') ++i_;
          if (!number(c != '-', n)) return false;
          if (out) {
            switch (n.kind) {
              case Number::Kind::kUnsigned:
                *out = n.u;
                break;
              case Number::Kind::kSigned:
                *out = n.i;
                break;
              case Number::Kind::kFloat:
                *out = n.f;
                break;
            }
          }
          return true;
        }
        return fail_peek("expected value");
    }
  }

 private:
  bool fail_at(std::size_t offset, std::string message) {
    // Returning false from here lets each caller write `return fail(...)` and record the error and
    // unwind in one step.
    error_.message = std::move(message);
    error_.offset = offset;
    return false;
  }
  bool fail(std::string message) { return fail_at(i_, std::move(message)); }
  bool fail_peek(std::string message) {
    // The looked-at byte counts as read, hence the + 1; at the end of the text there is none, so
    // the offset is capped at the size. In `[1 2]` the missing comma is noticed at offset 3 and
    // reported as 4.
    return fail_at(std::min(s_.size(), i_ + 1), std::move(message));
  }

  // The cast to unsigned char keeps bytes from 0x80 up positive, so -1 can only mean the end of
  // the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  int peek_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // Consumes the opening bracket of one more nesting level.
  bool enter() {
    // The budget counts down and fails on reaching zero, before the bracket is consumed. A
    // successful call must be matched by a `++depth_` once the closing bracket has been read;
    // failing paths may omit it because the reader stops there.
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    return true;
  }

  // Checks the rest of a literal whose first letter the caller consumed. The mismatching byte is
  // consumed too, so for `nul1` the error offset is 4.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_++] != expected) return fail("expected ident");
    }
    return true;
  }

  // After '[' was consumed: reads elements with `element` until ']', which it leaves.
  template <class F>
  bool list_elements(F&& element) {
    // `first` tells a missing comma from a leading one. `[1 2]` fails here for lack of a comma,
    // while in `[,1]` the comma is handed to `element`, which rejects it as a value. `[1,]` is
    // caught by the second look after the comma.
    bool first = true;
    for (;;) {
      int c = peek_ws();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++i_;
        c = peek_ws();
      } else if (c >= 0) {
        if (!first) return fail_peek("expected `,` or `]`");
        first = false;
      } else {
        return fail_peek("EOF while parsing a list");
      }
      if (c == ']') return fail_peek("trailing comma");
      if (c < 0) return fail_peek("EOF while parsing a value");
      if (!element()) return false;
    }
    ++i_;  // ']'
    return true;
  }

  // Reads the next key of an object, or sets `done` at its '}' (left unconsumed).
  bool next_key(bool& first, std::string& key, bool& done) {
    int c = peek_ws();
    if (c == '}') {
      done = true;
      return true;
    }
    if (c == ',' && !first) {
      ++i_;
      c = peek_ws();
    } else if (c >= 0) {
      if (!first) return fail_peek("expected `,` or `}`");
      // A comma before the first key also gets here and then fails below as a key that is not a
      // string.
      first = false;
    } else {
      return fail_peek("EOF while parsing an object");
    }
    if (c == '"') {
      ++i_;
      return string(key);
    }
    if (c == '}') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
    return fail_peek("key must be a string");
  }

  bool colon() {
    const int c = peek_ws();
    if (c == ':') {
      ++i_;
      return true;
    }
    if (c >= 0) return fail_peek("expected `:`");
    return fail_peek("EOF while parsing an object");
  }

  // After the opening quote: the unescaped text up to the closing quote, which it consumes.
  bool string(std::string& out) {
    out.clear();
    // Bad UTF-8 is only remembered until the closing quote. A control character, a bad escape or
    // an early end later in the same string is therefore reported in its place, and the offset for
    // bad UTF-8 falls after the quote.
    bool invalid_utf8 = false;
    std::size_t start = i_;
    for (;;) {
      bool high = false;
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        high |= b >= 0x80;
        ++i_;
      }
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      // A run ends only at an ASCII byte or the end of the text, so a valid multi-byte character
      // is never cut in two and each run can be validated alone.
      const std::string_view chunk = s_.substr(start, i_ - start);
      if (high && !dravon::utf8::is_valid(chunk)) invalid_utf8 = true;
      out.append(chunk);
      const char c = s_[i_++];
      if (c == '"') {
        if (invalid_utf8) return fail("invalid unicode code point");
        return true;
      }
      if (c != '\\')
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
      start = i_;
    }
  }

  bool escape(std::string& out) {
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return fail("invalid escape");
    }
  }

  bool hex4(std::uint32_t& value) {
    // The cursor never passes the size, so this subtraction can't wrap. Fewer than four bytes left
    // counts as an early end, whatever those bytes are, and the offset moves to the end.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) {
        // All four bytes are consumed even if the first is the bad one, which puts the error
        // offset after the whole group.
        i_ += 4;
        return fail("invalid escape");
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    i_ += 4;
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    // A low surrogate can't come first. Values outside the surrogate range are complete
    // characters; a high surrogate must be followed at once by a second escape holding the low
    // half.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      dravon::utf8::append(out, static_cast<char32_t>(n));
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half gives ten bits. For D83D and DE00: 0x3D shifted left by 10 is 0xF400, or-ed with
    // 0x200 it is 0xF600, and adding 0x10000 gives U+1F600.
    dravon::utf8::append(out,
                         static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    return true;
  }

  // A number whose '-' (if any) is consumed. Integers stay integers while they fit in 64
  // bits; "-0", fractions, exponents and longer integers are doubles.
  bool number(bool positive, Number& n) {
    // Steps back over the consumed '-' so that the lexeme converted to a double below keeps its
    // sign.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      // A leading zero must stand alone: `0` and `0.5` pass, `01` fails.
      if (is_digit(peek())) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, so the sum can't overflow. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the largest 64-bit value and fits; a 6 does not and
        // turns the number into a double. The remaining digits are still consumed, as the lexeme
        // needs them.
        if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          is_float = true;
        }
        if (!is_float) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++i_;
      std::size_t digits = 0;
      while (is_digit(peek())) {
        ++i_;
        ++digits;
      }
      if (digits == 0) {
        return peek() >= 0 ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
      }
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return fail("invalid number");
      while (is_digit(peek())) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        n.kind = Number::Kind::kUnsigned;
        n.u = significand;
        return true;
      }
      // The limit is 2^63, the magnitude of the lowest int64. Negating in unsigned arithmetic
      // avoids signed overflow: 0 - 2^63 wraps to 2^63, which converts to -9223372036854775808.
      // Zero is excluded so that `-0` keeps its sign as a double.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::kSigned;
        n.i = static_cast<std::int64_t>(0 - significand);
        return true;
      }
      is_float = true;  // "-0" and integers below the signed range
    }
    n.kind = Number::Kind::kFloat;
    const std::string_view lexeme = s_.substr(start, i_ - start);
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n.f);
    (void)ptr;
    // from_chars reports overflow and underflow with the same code and leaves the value unset.
    // strtod tells them apart: `1e400` becomes infinite and fails, while `1e-400` becomes a value
    // at or near zero and is accepted.
    if (ec == std::errc::result_out_of_range) {
      n.f = std::strtod(std::string(lexeme).c_str(), nullptr);
      if (std::isinf(n.f)) return fail("number out of range");
    }
    return true;
  }

  // Builds the type error for the value ahead, which it consumes when it is a scalar.
  bool invalid_type(std::string_view expected) {
    // Whitespace must already be skipped, since this looks with `peek`. Scalars are parsed in
    // full, so a malformed one reports its own syntax error instead, and the offset of a type
    // error falls after the scalar. For arrays and objects the cursor stays before the bracket.
    std::string unexpected;
    const int c = peek();
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        unexpected = "null";
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        unexpected = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        unexpected = "boolean `false`";
        break;
      case '"':
        ++i_;
        if (!string(scratch_)) return false;
        unexpected = "string " + dravon::text_forms::debug_quoted(
                                     scratch_, dravon::text_forms::NulForm::kBackslashZero);
        break;
      case '[':
        unexpected = "sequence";
        break;
      case '{':
        unexpected = "map";
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        Number n;
        if (c == '-') ++i_;
        if (!number(c != '-', n)) return false;
        unexpected = describe(n);
      }
    }
    return fail("invalid type: " + unexpected + ", expected " + std::string(expected));
  }

  bool text(std::string& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != '"') return invalid_type("a string");
    ++i_;
    return string(out);
  }

  bool boolean(bool& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == 't') {
      ++i_;
      out = true;
      return ident("rue");
    }
    if (c == 'f') {
      ++i_;
      out = false;
      return ident("alse");
    }
    return invalid_type("a boolean");
  }

  bool numeric(Number& n, std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '-') {
      ++i_;
      return number(false, n);
    }
    if (is_digit(c)) return number(true, n);
    return invalid_type(expected);
  }

  bool integer(std::int64_t& out) {
    Number n;
    // The number is parsed as written before its type is judged, so `1.0`, `1e3` and `-0` all
    // count as floating point and are refused.
    if (!numeric(n, "i64")) return false;
    switch (n.kind) {
      case Number::Kind::kSigned:
        out = n.i;
        return true;
      case Number::Kind::kUnsigned:
        // 9223372036854775807 is the last accepted value. One more is still an integer but can't
        // be held, so it is an invalid value, not an invalid type.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail("invalid value: " + describe(n) + ", expected i64");
        }
        out = static_cast<std::int64_t>(n.u);
        return true;
      case Number::Kind::kFloat:
        break;
    }
    return fail("invalid type: " + describe(n) + ", expected i64");
  }

  bool floating(double& out) {
    Number n;
    if (!numeric(n, "f64")) return false;
    switch (n.kind) {
      case Number::Kind::kSigned:
        // Integers are accepted for a double member; beyond 2^53 the conversion may round.
        out = static_cast<double>(n.i);
        break;
      case Number::Kind::kUnsigned:
        out = static_cast<double>(n.u);
        break;
      case Number::Kind::kFloat:
        out = n.f;
        break;
    }
    return true;
  }

  // A JSON array read element by element into a list member.
  template <class F>
  bool sequence(F&& element) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != '[') return invalid_type("a sequence");
    if (!enter()) return false;
    if (!list_elements(element)) return false;
    ++depth_;
    return true;
  }

  // One member's value, present (not absent) in the text.
  bool value(const Member& m, void* field) {
    // Null is tested before an emplace can run, because emplacing would make the member present.
    // An optional generic value therefore never receives a JSON null from here, whereas a required
    // one goes on to `any` and stores it.
    if (m.optional) {
      const int c = peek_ws();
      if (c < 0) return fail_peek("EOF while parsing a value");
      if (c == 'n') {  // null: the member stays absent
        ++i_;
        return ident("ull");
      }
    }
    switch (m.kind) {
      case Kind::kText: {
        // `field` is untyped, so the cast must agree exactly with the member's kind and optional
        // flag in the table. emplace creates the value first and parsing fills it in place.
        auto* p = m.optional ? &static_cast<std::optional<std::string>*>(field)->emplace()
                             : static_cast<std::string*>(field);
        return text(*p);
      }
      case Kind::kInteger: {
        auto* p = m.optional ? &static_cast<std::optional<std::int64_t>*>(field)->emplace()
                             : static_cast<std::int64_t*>(field);
        return integer(*p);
      }
      case Kind::kDouble: {
        auto* p = m.optional ? &static_cast<std::optional<double>*>(field)->emplace()
                             : static_cast<double*>(field);
        return floating(*p);
      }
      case Kind::kBoolean: {
        auto* p = m.optional ? &static_cast<std::optional<bool>*>(field)->emplace()
                             : static_cast<bool*>(field);
        return boolean(*p);
      }
      case Kind::kValue: {
        auto* p = m.optional ? &static_cast<std::optional<nlohmann::json>*>(field)->emplace()
                             : static_cast<nlohmann::json*>(field);
        return any(p);
      }
      case Kind::kRecord: {
        const RecordType& nested = m.nested();
        return record(nested, m.optional ? nested.emplace(field) : field);
      }
      case Kind::kTextList: {
        using List = std::vector<std::string>;
        auto* p = m.optional ? &static_cast<std::optional<List>*>(field)->emplace()
                             : static_cast<List*>(field);
        return sequence([&] { return text(p->emplace_back()); });
      }
      case Kind::kValueList: {
        using List = std::vector<nlohmann::json>;
        auto* p = m.optional ? &static_cast<std::optional<List>*>(field)->emplace()
                             : static_cast<List*>(field);
        return sequence([&] { return any(&p->emplace_back()); });
      }
      case Kind::kRecordList: {
        const RecordType& nested = m.nested();
        void* list = m.optional ? nested.emplace_list(field) : field;
        // The list's element type is unknown here, so the nested type appends an element and the
        // record is read directly into it.
        return sequence([&] { return record(nested, nested.append(list)); });
      }
    }
    return false;
  }

  // After '{': members by key, unknown keys skipped, then the required ones checked.
  bool record_object(const RecordType& type, void* out) {
    // One bit per member index, so a RecordType may have at most 64 members.
    std::uint64_t seen = 0;
    bool first = true;
    // The buffer is shared with nested records, which overwrite it. It is valid only until `value`
    // runs, so the lookup and the duplicate error must come before that.
    std::string& key = key_;
    for (;;) {
      bool done = false;
      if (!next_key(first, key, done)) return false;
      if (done) break;
      std::size_t index = 0;
      while (index < type.members.size() && type.members[index].key != key) ++index;
      if (index == type.members.size()) {
        // The value of an unknown key must still be valid JSON. Such keys leave no bit in `seen`,
        // so repeating one is not an error.
        if (!colon() || !any(nullptr)) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) {
        // Affects the reported offset alone: whitespace after the repeated key is passed over, and
        // a '}' found there is included.
        if (peek_ws() == '}') ++i_;
        return fail("duplicate field `" + key + "`");
      }
      seen |= bit;
      const Member& m = type.members[index];
      if (!colon() || !value(m, m.field(out))) return false;
    }
    ++i_;  // '}'
    // Runs after the whole object is read, so an error inside a member takes precedence over a
    // missing one. With several missing, the first in declared order is named.
    for (std::size_t index = 0; index < type.members.size(); ++index) {
      const Member& m = type.members[index];
      if (!m.optional && !(seen & (std::uint64_t{1} << index))) {
        return fail("missing field `" + std::string(m.key) + "`");
      }
    }
    return true;
  }

  // After '[': one element per member in declared order, optional ones included.
  bool record_array(const RecordType& type, void* out) {
    const std::size_t count = type.members.size();
    for (std::size_t index = 0; index < count; ++index) {
      // Too few elements is a length error carrying the number read: `[1]` for three members says
      // `invalid length 1`. An optional member still takes up its place and is written as null to
      // leave it absent.
      int c = peek_ws();
      if (c == ']') {
        ++i_;
        return fail("invalid length " + std::to_string(index) + ", expected struct " +
                    std::string(type.name) + " with " + std::to_string(count) + " elements");
      }
      if (index > 0) {
        if (c < 0) return fail_peek("EOF while parsing a list");
        if (c != ',') return fail_peek("expected `,` or `]`");
        ++i_;
        c = peek_ws();
        if (c == ']') return fail_peek("trailing comma");
        if (c < 0) return fail_peek("EOF while parsing a value");
      } else if (c < 0) {
        return fail_peek("EOF while parsing a list");
      }
      const Member& m = type.members[index];
      if (!value(m, m.field(out))) return false;
    }
    const int c = peek_ws();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c < 0) return fail_peek("EOF while parsing a list");
    if (c == ',') {
      ++i_;
      // Past the last member, a comma followed by ']' is a trailing comma; a comma followed by a
      // further element counts as trailing characters.
      if (peek_ws() == ']') return fail_peek("trailing comma");
    }
    return fail_peek("trailing characters");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Levels still available plus one, since `enter` fails on reaching zero.
  int depth_ = kDepthBudget;
  ReadError error_;
  // Holds text that is not kept: skipped strings and the string quoted in a type error.
  std::string scratch_;
  std::string key_;
};

}  // namespace

// `out` must point to an object of the struct that `type` describes. Members are written as they
// are read, so after a failure it may be partly filled and should not be used.
std::expected<void, ReadError> read_record(std::string_view text, const RecordType& type,
                                           void* out) {
  Reader reader(text);
  if (!reader.record(type, out) || !reader.end()) return std::unexpected(reader.take_error());
  return {};
}

}  // namespace dravon_contracts_client::wire
