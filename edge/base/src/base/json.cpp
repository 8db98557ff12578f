#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/text_forms.hpp"
#include "base/utf8.hpp"

#ifndef __OPTIMIZE__
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
#endif

namespace dravon::json {

TextPosition position_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

std::string ParseError::description() const {
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

namespace {

// Builds the DOM itself so that depth and repeated keys can be checked as they arrive.
class StrictDomBuilder {
 public:
  // `depth_offset` levels already enclose the text; `budget`, when given, is how many values may
  // still be built.
  StrictDomBuilder(Duplicates duplicates, const std::size_t* consumed, std::size_t text_size,
                   std::size_t depth_offset = 0, std::size_t* budget = nullptr)
      : duplicates_(duplicates),
        consumed_(consumed),
        text_size_(text_size),
        depth_offset_(depth_offset),
        budget_(budget) {}

  // Bytes the tree may take by the estimate of `charge`; unlimited unless set.
  void limit_memory(std::size_t bytes) { memory_left_ = bytes; }

  // The reader's token buffer grows by doubling, so a moved-out string may keep up to twice its
  // size: a large tree of strings would then take about twice its text. Take the buffer only
  // when it is already close to the size; otherwise copy at the size and leave the buffer to
  // the reader for the next token.
  static Json::string_t stored_at_size(Json::string_t& v) {
    if (v.capacity() - v.size() <= v.size() / 8) return std::move(v);
    return Json::string_t(v);
  }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) {
    if (v.size() >= kInlineString && !charge(v.size())) return false;
    return put(Json(stored_at_size(v)));
  }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return charge(kContainerCost) && open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return charge(kContainerCost) && open(Json::array()); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    Json& object = *stack_.back();
    if (object.contains(k)) {
      if (duplicates_ == Duplicates::kReject) return fail("duplicate field `" + k + "`");
    }
    if (!charge(kMemberCost + (k.size() >= kInlineString ? k.size() : 0))) return false;
    // Copied, so the reader keeps its grown buffer for the next token.
    pending_key_.assign(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (!error_) {
      if (done_) {
        error_ = make_error("trailing characters", position);
      } else if (position >= text_size_) {
        error_ = make_error("EOF while parsing a value", position);
      } else {
        error_ = make_error(describe(ex.what()), position);
      }
    }
    return false;
  }

  Json& result() { return root_; }
  std::optional<ParseError>& error() { return error_; }

 private:
  static std::string describe(std::string what) {
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error
    // while parsing value - invalid literal; last read: 'x'"
    const auto colon = what.find(": ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    return what;
  }

  ParseError make_error(std::string message, std::size_t offset) const {
    ParseError e;
    e.message = std::move(message);
    e.offset = offset;
    return e;
  }

  bool fail(std::string message) {
    if (!error_) error_ = make_error(std::move(message), *consumed_);
    return false;
  }

  // What a tree takes beyond its text, estimated on the high side from libstdc++'s layouts with
  // allocator overhead: an array slot (with room left by growth), an object member (tree node,
  // key and value), a container's own allocation, a string kept outside its value.
  static constexpr std::size_t kSlotCost = 48;
  static constexpr std::size_t kMemberCost = 96;
  static constexpr std::size_t kContainerCost = 64;
  static constexpr std::size_t kInlineString = 16;

  bool charge(std::size_t bytes) {
    if (memory_left_ < bytes) return fail(std::string(kValuesTooLargeForTheText));
    memory_left_ -= bytes;
    return true;
  }

  bool count_value() {
    if (!stack_.empty() && stack_.back()->is_array() && !charge(kSlotCost)) return false;
    if (budget_ == nullptr) return true;
    if (*budget_ == 0) return fail("too many values");
    --*budget_;
    return true;
  }

  bool put(Json value) {
    if (!count_value()) return false;
    if (stack_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
    } else {
      parent[pending_key_] = std::move(value);
    }
    return true;
  }

  bool open(Json container) {
    if (stack_.size() + depth_offset_ >= static_cast<std::size_t>(kMaxDepth)) {
      return fail("recursion limit exceeded");
    }
    if (!count_value()) return false;
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    Json& parent = *stack_.back();
    Json* child = nullptr;
    if (parent.is_array()) {
      parent.push_back(std::move(container));
      child = &parent.back();
    } else {
      child = &(parent[pending_key_] = std::move(container));
    }
    stack_.push_back(child);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Duplicates duplicates_;
  const std::size_t* consumed_;
  std::size_t text_size_;
  std::size_t depth_offset_;
  std::size_t* budget_;
  std::size_t memory_left_ = static_cast<std::size_t>(-1);
  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  bool done_ = false;
  std::optional<ParseError> error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ParseError error_at(std::string_view text, std::string message, std::size_t offset) {
  return ParseError{std::move(message), offset, position_at(text, offset)};
}

// The strict reader over `text`, with `depth_offset` levels around it and an optional budget.
std::expected<Json, ParseError> read_tree(std::string_view text, Duplicates duplicates,
                                          std::size_t depth_offset, std::size_t* budget,
                                          std::optional<std::size_t> max_bytes = std::nullopt) {
  std::size_t consumed = 0;
  StrictDomBuilder builder(duplicates, &consumed, text.size(), depth_offset, budget);
  if (max_bytes) builder.limit_memory(*max_bytes);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(begin, &consumed), CountingIterator(end, nullptr),
                         &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(error_at(text, e.what(), consumed));
  }
  if (!ok || builder.error()) {
    ParseError err = builder.error().value_or(ParseError{"invalid JSON", consumed, {}});
    err.position = position_at(text, err.offset);
    return std::unexpected(std::move(err));
  }
  return std::move(builder.result());
}

// Reads JSON text by the strict reader's rules (nesting depth included) while keeping nothing
// of it, so a value of any size costs no memory. Numbers are checked for form, not range.
class Skipper {
 public:
  explicit Skipper(std::string_view text) : text_(text) {}

  void white_space(std::size_t& pos) const {
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r')) {
      ++pos;
    }
  }

  // One value at `pos` (white space already passed) inside `depth` open levels.
  bool value(std::size_t& pos, std::size_t depth) {
    if (pos >= text_.size()) return fail("EOF while parsing a value", pos);
    switch (text_[pos]) {
      case '{':
      case '[':
        return container(pos, depth);
      case '"':
        return string(pos);
      case 't':
        return literal(pos, "true");
      case 'f':
        return literal(pos, "false");
      case 'n':
        return literal(pos, "null");
      default:
        return number(pos);
    }
  }

  // A string at `pos` (its opening quote): escapes, control characters and UTF-8 checked.
  bool string(std::size_t& pos) {
    ++pos;
    for (;;) {
      if (pos >= text_.size()) return fail("EOF while parsing a string", pos);
      const auto c = static_cast<unsigned char>(text_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return fail("control character in a string", pos);
      if (c == '\\') {
        if (!escape(pos)) return false;
      } else if (c < 0x80) {
        ++pos;
      } else if (!utf8::decode_at(text_, pos)) {
        return fail("invalid UTF-8 in a string", pos);
      }
    }
  }

  std::optional<ParseError>& error() { return error_; }

 private:
  bool fail(const char* message, std::size_t offset) {
    if (!error_) error_ = error_at(text_, message, offset);
    return false;
  }

  bool expect(std::size_t& pos, char wanted, const char* message) {
    white_space(pos);
    if (pos >= text_.size()) return fail("EOF while parsing a value", pos);
    if (text_[pos] != wanted) return fail(message, pos);
    ++pos;
    return true;
  }

  // An object or an array at `pos`, read iteratively: only the kinds of the open levels are
  // kept, so depth costs one byte a level.
  bool container(std::size_t& pos, std::size_t depth) {
    enum class Next { kOpen, kElement, kAfterElement };
    std::vector<char> closers;
    Next next = Next::kOpen;
    for (;;) {
      switch (next) {
        case Next::kOpen:  // at '{' or '['
          if (depth + closers.size() >= static_cast<std::size_t>(kMaxDepth)) {
            return fail("recursion limit exceeded", pos + 1);
          }
          closers.push_back(text_[pos] == '{' ? '}' : ']');
          ++pos;
          white_space(pos);
          if (pos < text_.size() && text_[pos] == closers.back()) {
            ++pos;
            closers.pop_back();
            next = Next::kAfterElement;
          } else {
            next = Next::kElement;
          }
          break;
        case Next::kElement:
          white_space(pos);
          if (closers.back() == '}') {
            if (pos >= text_.size()) return fail("EOF while parsing a value", pos);
            if (text_[pos] != '"') return fail("expected a member name", pos);
            if (!string(pos) || !expect(pos, ':', "expected ':'")) return false;
            white_space(pos);
          }
          if (pos < text_.size() && (text_[pos] == '{' || text_[pos] == '[')) {
            next = Next::kOpen;
          } else if (!value(pos, 0)) {
            return false;
          } else {
            next = Next::kAfterElement;
          }
          break;
        case Next::kAfterElement:
          if (closers.empty()) return true;
          white_space(pos);
          if (pos >= text_.size()) return fail("EOF while parsing a value", pos);
          if (text_[pos] == closers.back()) {
            ++pos;
            closers.pop_back();
          } else if (text_[pos] == ',') {
            ++pos;
            next = Next::kElement;
          } else {
            return fail("expected ',' or a closing bracket", pos);
          }
          break;
      }
    }
  }

  bool literal(std::size_t& pos, std::string_view word) {
    if (text_.substr(pos, word.size()) != word) return fail("invalid literal", pos);
    pos += word.size();
    return true;
  }

  bool digits(std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '9') ++pos;
    return pos > start;
  }

  bool number(std::size_t& pos) {
    const std::size_t start = pos;
    if (text_[pos] == '-') ++pos;
    if (pos < text_.size() && text_[pos] == '0') {
      ++pos;
    } else if (!digits(pos)) {
      return fail("invalid value", start);
    }
    if (pos < text_.size() && text_[pos] == '.') {
      ++pos;
      if (!digits(pos)) return fail("invalid number", pos);
    }
    if (pos < text_.size() && (text_[pos] == 'e' || text_[pos] == 'E')) {
      ++pos;
      if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
      if (!digits(pos)) return fail("invalid number", pos);
    }
    return true;
  }

  std::optional<unsigned> hex4(std::size_t pos) const {
    if (pos + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
      const char c = text_[i];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // At a backslash: one escape, a high surrogate only with its low surrogate.
  bool escape(std::size_t& pos) {
    const std::size_t start = pos;
    if (pos + 1 >= text_.size()) return fail("EOF while parsing a string", pos + 1);
    const char kind = text_[pos + 1];
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos) {
      pos += 2;
      return true;
    }
    if (kind != 'u') return fail("invalid escape", start);
    const auto unit = hex4(pos + 2);
    if (!unit) return fail("invalid \\u escape", start);
    pos += 6;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail("lone low surrogate", start);
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    const auto low = text_.substr(pos, 2) == "\\u" ? hex4(pos + 2) : std::nullopt;
    if (!low || *low < 0xDC00 || *low > 0xDFFF)
      return fail("high surrogate without its pair", start);
    pos += 6;
    return true;
  }

  std::string_view text_;
  std::optional<ParseError> error_;
};

// One member name that may be selected; none when the name is longer than any selected one could
// be written (so an unselected name of any size is never decoded).
std::optional<std::string> member_name(std::string_view raw, std::size_t longest) {
  if (raw.size() > 2 + 6 * longest) return std::nullopt;
  auto decoded = read_tree(raw, Duplicates::kReject, 0, nullptr);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

}  // namespace

std::expected<Json, ParseError> parse(std::string_view text, Duplicates duplicates) {
  // The lexer skips a leading UTF-8 byte-order mark, which is not JSON text.
  if (text.starts_with(kByteOrderMark))
    return std::unexpected(error_at(text, "byte order mark", 0));
  return read_tree(text, duplicates, 0, nullptr);
}

std::expected<Json, ParseError> parse_bounded(std::string_view text, Duplicates duplicates,
                                              std::size_t max_bytes) {
  if (text.starts_with(kByteOrderMark)) return parse(text, duplicates);
  return read_tree(text, duplicates, 0, nullptr, max_bytes);
}

std::expected<Json, ParseError> parse_members(std::string_view text,
                                              const MemberSelection& selection) {
  if (text.starts_with(kByteOrderMark))
    return std::unexpected(error_at(text, "byte order mark", 0));
  Skipper skipper(text);
  std::size_t pos = 0;
  skipper.white_space(pos);
  const auto finish = [&](Json value) -> std::expected<Json, ParseError> {
    skipper.white_space(pos);
    if (pos != text.size()) return std::unexpected(error_at(text, "trailing characters", pos));
    return value;
  };
  // An outer array or string has no members: it is read, and handed back empty.
  if (pos < text.size() && (text[pos] == '[' || text[pos] == '"')) {
    const bool array = text[pos] == '[';
    if (!skipper.value(pos, 0)) return std::unexpected(*skipper.error());
    return finish(array ? Json::array() : Json(""));
  }
  if (pos >= text.size() || text[pos] != '{') return parse(text);

  std::size_t longest = 0;
  for (std::string_view name : selection.members) longest = std::max(longest, name.size());
  std::size_t budget = selection.max_values;
  if (budget == 0) return std::unexpected(error_at(text, "too many values", pos));
  --budget;
  Json object = Json::object();
  ++pos;
  skipper.white_space(pos);
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    return finish(std::move(object));
  }
  for (;;) {
    skipper.white_space(pos);
    if (pos >= text.size())
      return std::unexpected(error_at(text, "EOF while parsing a value", pos));
    if (text[pos] != '"') return std::unexpected(error_at(text, "expected a member name", pos));
    const std::size_t name_start = pos;
    if (!skipper.string(pos)) return std::unexpected(*skipper.error());
    std::optional<std::string> name =
        member_name(text.substr(name_start, pos - name_start), longest);
    if (name && std::find(selection.members.begin(), selection.members.end(), *name) ==
                    selection.members.end()) {
      name.reset();
    }
    skipper.white_space(pos);
    if (pos >= text.size() || text[pos] != ':') {
      return std::unexpected(error_at(text, "expected ':'", pos));
    }
    ++pos;
    skipper.white_space(pos);
    const std::size_t value_start = pos;
    if (!skipper.value(pos, 1)) return std::unexpected(*skipper.error());
    if (name) {
      if (object.contains(*name)) {
        return std::unexpected(error_at(text, "duplicate field `" + *name + "`", name_start));
      }
      auto value =
          read_tree(text.substr(value_start, pos - value_start), Duplicates::kReject, 1, &budget);
      if (!value) {
        ParseError err = std::move(value.error());
        err.offset += value_start;
        err.position = position_at(text, err.offset);
        return std::unexpected(std::move(err));
      }
      object[*name] = std::move(*value);
    }
    skipper.white_space(pos);
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < text.size() && text[pos] == '}') {
      ++pos;
      return finish(std::move(object));
    }
    return std::unexpected(error_at(text, "expected ',' or '}'", pos));
  }
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value, std::size_t size) {
  std::string out;
  out.reserve(size);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return out;
}

std::string dump_log_line(const Json& value) {
  const std::string text = dump_compact(value);
  // The text is valid UTF-8 (the dump replaces what is not) with every C0 control already
  // escaped; what is left to escape stands only inside strings.
  std::string out;
  out.reserve(text.size());
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      out += text[pos++];
      continue;
    }
    const char32_t c = *decoded;
    if (!utf8::is_control(c) && !text_forms::is_bidi_control(c)) {
      out.append(text, start, pos - start);
      continue;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  }
  return out;
}

}  // namespace dravon::json
