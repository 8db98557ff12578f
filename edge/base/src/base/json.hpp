#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Unoptimised builds compile the JSON value's members once, in json.cpp, instead of in every unit
// that uses them (most of a debug unit's time went to emitting them again). Optimised builds keep
// instantiating them where they are used, so that they can be inlined.
#ifndef __OPTIMIZE__
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#endif

namespace dravon::json {

using Json = nlohmann::json;

// Arrays and objects nested inside one another, the outermost included.
inline constexpr int kMaxDepth = 127;

struct TextPosition {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes consumed on that line; 0 at the start of a line
};

// Position after `offset` bytes of `text` have been consumed.
[[nodiscard]] TextPosition position_at(std::string_view text, std::size_t offset);

struct ParseError {
  std::string message;  // e.g. "trailing characters", "duplicate field `id`"
  std::size_t offset = 0;
  TextPosition position;

  // "<message> at line <line> column <column>"
  [[nodiscard]] std::string description() const;
};

enum class Duplicates {
  kReject,    // a repeated key in one object is an error
  kKeepLast,  // a repeated key keeps its last value
};

// Strict RFC 8259 reading: one value with optional surrounding whitespace (no byte-order mark),
// at most kMaxDepth nested levels. Object keys end up in ascending byte order. Never throws.
[[nodiscard]] std::expected<Json, ParseError> parse(std::string_view text,
                                                    Duplicates duplicates = Duplicates::kReject);

inline constexpr std::string_view kValuesTooLargeForTheText = "values too large for the text";

// As `parse`, refusing (kValuesTooLargeForTheText) a text whose tree would take more than
// `max_bytes` beyond the text by a high estimate of each value's share, so that a text of many
// tiny values cannot make a tree many times its own size.
[[nodiscard]] std::expected<Json, ParseError> parse_bounded(std::string_view text,
                                                            Duplicates duplicates,
                                                            std::size_t max_bytes);

// What `parse_members` builds of an answer that may be hostile.
struct MemberSelection {
  // The members of an outer object that are built. Every other member is read by the same rules
  // (syntax, strings, nesting depth; numbers for their form only) and kept nowhere, so whatever
  // it holds costs no memory; repeated names are refused among the selected members only. An
  // outer array or string is read the same way and handed back empty.
  std::span<const std::string_view> members;
  // At most this many values are built in all; past it the text is refused.
  std::size_t max_values = 0;
};

// As `parse`, building only what `selection` names.
[[nodiscard]] std::expected<Json, ParseError> parse_members(std::string_view text,
                                                            const MemberSelection& selection);

// A byte iterator that counts how far the JSON lexer has read, so SAX handlers can tell
// where in the text a callback happened.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Integers: a float is never an integer; unsigned values above the range are refused.
[[nodiscard]] std::optional<std::int64_t> as_i64(const Json& value);
[[nodiscard]] std::optional<std::uint64_t> as_u64(const Json& value);

// Compact text; invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
[[nodiscard]] std::string dump_compact(const Json& value);
// The same, written into room made first for about `size` bytes: a large text grown piece by
// piece would be moved to new memory again and again.
[[nodiscard]] std::string dump_compact(const Json& value, std::size_t size);
// Compact text for a log line that a person may read in a terminal: as dump_compact, with DEL, the
// C1 controls and the bidirectional controls inside strings written as \u escapes too, so that no
// character of any value acts on the terminal or reorders what it shows (the C0 ones are escaped
// by every JSON text).
[[nodiscard]] std::string dump_log_line(const Json& value);

}  // namespace dravon::json
