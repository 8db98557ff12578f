#include "base/json.hpp"

#include <limits>
#include <vector>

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
  StrictDomBuilder(Duplicates duplicates, const std::size_t* consumed, std::size_t text_size)
      : duplicates_(duplicates), consumed_(consumed), text_size_(text_size) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    Json& object = *stack_.back();
    if (object.contains(k)) {
      if (duplicates_ == Duplicates::kReject) return fail("duplicate field `" + k + "`");
    }
    pending_key_ = std::move(k);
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

  bool put(Json value) {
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
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return fail("recursion limit exceeded");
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
  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  bool done_ = false;
  std::optional<ParseError> error_;
};

}  // namespace

std::expected<Json, ParseError> parse(std::string_view text, Duplicates duplicates) {
  // The lexer skips a leading UTF-8 byte-order mark, which is not JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ParseError{"byte order mark", 0, position_at(text, 0)});
  }
  std::size_t consumed = 0;
  StrictDomBuilder builder(duplicates, &consumed, text.size());
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(begin, &consumed), CountingIterator(end, nullptr),
                         &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    ParseError err;
    err.message = e.what();
    err.offset = consumed;
    err.position = position_at(text, consumed);
    return std::unexpected(err);
  }
  if (!ok || builder.error()) {
    ParseError err = builder.error().value_or(ParseError{"invalid JSON", consumed, {}});
    err.position = position_at(text, err.offset);
    return std::unexpected(std::move(err));
  }
  return std::move(builder.result());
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

}  // namespace dravon::json
