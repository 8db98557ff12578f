// What a route checks besides its target: the optional headers' forms, the content types, the
// body read to its exact length and re-encoded, and the one-shot capabilities of attachment
// bytes. The route table (routes.cpp) applies them in each route's order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"
#include "egress_broker/routes.hpp"

namespace dravon::egress_broker {

// A value of valid UTF-8 with no control code point (tab and U+0080..U+009F included).
bool clean_header_value(std::string_view value) {
  // The loop has no step of its own: decode_at moves pos past each code point, so the scan ends at
  // the end of the value or at the first bad sequence. An empty value passes, so callers that need
  // text must test for it themselves.
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto c = utf8::decode_at(value, pos);
    if (!c || utf8::is_control(*c)) return false;
  }
  return true;
}

bool valid_accept(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTypes = {
      "*/*",
      "application/json",
      "text/event-stream",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  };
  // The length is tested first, so neither the UTF-8 scan nor the list walk runs over more than
  // 256 bytes.
  if (value.size() > 256 || !clean_header_value(value)) return false;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view piece = utf8::trim(value.substr(0, comma));
    // Trimming comes before the cut at ';', so a space in front of the semicolon stays in the
    // piece and "application/json ;q=1" is refused.
    piece = piece.substr(0, piece.find(';'));
    if (std::find(kTypes.begin(), kTypes.end(), piece) == kTypes.end()) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The length is fixed by the four fields and their dashes: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55. That
// check also keeps the later substr calls in range.
bool valid_traceparent(std::string_view v) {
  if (v.size() != 55) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 2 || i == 35 || i == 52;
    // Uppercase hex is refused along with any other character outside the dash positions.
    if (dash ? v[i] != '-' : !hex::is_lower_digit(v[i])) return false;
  }
  const auto all_zero = [](std::string_view s) {
    return s.find_first_not_of('0') == std::string_view::npos;
  };
  // Version "ff" and all-zero trace or parent ids have the right shape but are not valid values,
  // so they need this separate test.
  return v.substr(0, 2) != "ff" && !all_zero(v.substr(3, 32)) && !all_zero(v.substr(36, 16));
}

// Judges only the length, 1 to 512 bytes, and that every character is printable ASCII. A header
// that is present but empty is refused.
bool valid_tracestate(std::string_view v) {
  return !v.empty() && v.size() <= 512 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c >= 32 && c <= 126; });
}

// Case is ignored but spacing is not: "Application/JSON; Charset=UTF-8" passes, while the same
// text without the space after the semicolon does not.
bool valid_json_content_type(std::string_view value) {
  const std::string lower = utf8::ascii_lower(value);
  return lower == "application/json" || lower == "application/json; charset=utf-8";
}

// Source and target must come from the same row, so a Word source with a spreadsheet target yields
// nothing. Both are compared whole and case-sensitively, with no parameters allowed.
// check_conditions uses the result as a test, and build_office calls it again for the strings.
std::optional<std::pair<std::string, std::string>> office_conversion_media_types(
    const std::optional<std::string>& content_type, const std::optional<std::string>& accept) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {{
      {"application/msword",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"application/vnd.ms-excel",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"application/vnd.ms-powerpoint",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  if (!content_type || !accept) return std::nullopt;
  for (const auto& [source, target] : kPairs) {
    if (*content_type == source && *accept == target) {
      return std::pair{std::string(source), std::string(target)};
    }
  }
  return std::nullopt;
}

// One to 128 characters from a closed set. Quotes, commas and control characters are outside it,
// so a quoted parameter is refused.
bool valid_attachment_content_type(std::string_view value) {
  constexpr std::string_view kPunctuation = "!#$&^_.+-/;= ";
  if (value.empty() || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

// The result is the parsed value written out again, not the agent's text. With repeated keys the
// last one wins, so {"a":1,"a":2} goes on as {"a":2} and the next reader cannot pick the other
// value. request_kind only labels the refusal.
std::expected<std::string, LocalRequestError> normalized_json_body(std::string_view body,
                                                                   std::string_view request_kind) {
  const auto value = json::parse(body, json::Duplicates::kKeepLast);
  if (!value) {
    return std::unexpected(
        LocalRequestError{request_kind, "parse_json_body", "invalid_json_body", 400});
  }
  return json::dump_compact(*value);
}

bool take_attachment_download(BrokerState& state, const std::string& token) {
  return state.issued_downloads.take(token);
}

// The key is the whole request target, path and token query together, whereas a download is looked
// up by its token alone.
bool take_attachment_upload(BrokerState& state, const std::string& target) {
  return state.issued_uploads.take(target);
}

// route_request answers an empty result just as it does a missing, zero or oversized length, with
// a 413.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  return text_forms::parse_decimal<std::uint64_t>(value);
}

// Fills a buffer of exactly `length` bytes, first from what arrived with the head, then from the
// source. With length 10 and 4 early bytes, the source supplies bytes 4 to 9; with 15 early bytes,
// 10 are kept and the source is not read.
std::expected<std::string, LocalRequestError> read_request_body(ByteSource& source,
                                                                std::string_view early,
                                                                std::uint64_t length,
                                                                std::string_view request_kind) {
  // Bytes past the length are never looked at, whether they came with the head's read or would
  // come later: the answer must not depend on how the agent's bytes were cut into reads.
  early = early.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(early.size(), length)));
  // The caller has bounded `length` by the route's cap before anything is allocated.
  std::string body(static_cast<std::size_t>(length), '\0');
  std::memcpy(body.data(), early.data(), early.size());
  std::size_t held = early.size();
  while (held < body.size()) {
    // Asking for no more than the remainder keeps the read inside the buffer and leaves bytes past
    // the body in the source.
    const std::size_t want = std::min<std::size_t>(body.size() - held, 64 * 1024);
    const auto n = source.read(std::span<char>(body.data() + held, want));
    // A read of zero bytes here means the stream ended before the declared length, so it fails
    // like a read error and the partial body is dropped.
    if (!n || *n == 0) {
      return std::unexpected(
          LocalRequestError{request_kind, "read_request_body", "body_read_failed", 503});
    }
    held += *n;
  }
  return body;
}

}  // namespace dravon::egress_broker
