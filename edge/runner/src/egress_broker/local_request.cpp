/*
 * Reads the head of one HTTP/1.1 request and checks it strictly before it is routed.
 * `read_request_head` collects bytes up to the blank line, then parses the request line and
 * matches each header against a table of known names. `read_checked_head` adds the host and
 * authorization checks against the broker state, and `read_local_request` goes on to routing. The
 * first violation ends the work with an error that carries its stage, cause and status. Body bytes
 * that arrive with the head travel on inside it.
 */
#include "egress_broker/local_request.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.hpp"
#include "egress_broker/routes.hpp"

namespace dravon::egress_broker {

namespace {

constexpr std::string_view kLocal = "local_request";

// The status is what the peer gets to see; the cause is meant for the log or the refusal tally.
LocalRequestError refusal(std::string_view stage, std::string_view cause, std::uint16_t status) {
  return {kLocal, stage, cause, status};
}

// Narrower than HTTP's own rule for names: an underscore or a dot, for instance, is refused.
bool header_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Keeps empty pieces, so two spaces in a row in a request line produce a fourth piece and a
// refusal. The result has at least one piece, even for empty text. The pieces are views into
// `text`, which must outlive them, and the separator must not be empty or the loop would never
// advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// Kept headers are stored, ignored ones accepted and dropped, forwarding ones refused with a cause
// of their own. A name missing from the table is refused as unsupported.
enum class HeaderKind { kKept, kIgnored, kForwarding, kUnsupported };

struct HeaderRule {
  std::string_view name;
  HeaderKind kind;
  // Must be set for every kKept rule, since `parse_header_line` dereferences it without a check;
  // the other kinds leave it null.
  std::optional<std::string> RequestHead::*slot = nullptr;
};

// Names must be in lower case, because the received name is lowered before an exact comparison.
constexpr std::array<HeaderRule, 22> kHeaderRules = {{
    {"host", HeaderKind::kKept, &RequestHead::host},
    {"accept", HeaderKind::kKept, &RequestHead::accept},
    {"tracestate", HeaderKind::kKept, &RequestHead::tracestate},
    {"traceparent", HeaderKind::kKept, &RequestHead::traceparent},
    {"content-type", HeaderKind::kKept, &RequestHead::content_type},
    {"authorization", HeaderKind::kKept, &RequestHead::authorization},
    {"content-length", HeaderKind::kKept, &RequestHead::content_length},
    {"pragma", HeaderKind::kIgnored},
    {"connection", HeaderKind::kIgnored},
    {"user-agent", HeaderKind::kIgnored},
    {"cache-control", HeaderKind::kIgnored},
    {"sec-fetch-mode", HeaderKind::kIgnored},
    {"accept-language", HeaderKind::kIgnored},
    {"accept-encoding", HeaderKind::kIgnored},
    {"expect", HeaderKind::kForwarding},
    {"upgrade", HeaderKind::kForwarding},
    {"forwarded", HeaderKind::kForwarding},
    {"x-forwarded-for", HeaderKind::kForwarding},
    {"x-forwarded-host", HeaderKind::kForwarding},
    {"x-forwarded-proto", HeaderKind::kForwarding},
    {"transfer-encoding", HeaderKind::kForwarding},
    {"proxy-authorization", HeaderKind::kForwarding},
}};

std::expected<void, LocalRequestError> parse_header_line(std::string_view line, RequestHead& head) {
  // Leading white space would continue the previous header's value; such a line is refused, not
  // joined.
  if (line.starts_with(' ') || line.starts_with('\t')) {
    return std::unexpected(refusal("parse_headers", "folded_header", 400));
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(refusal("parse_headers", "malformed_header", 400));
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view raw_value = line.substr(colon + 1);
  if (name.empty() || name.size() > 64 ||
      !std::all_of(name.begin(), name.end(), header_name_char) || !clean_header_value(raw_value)) {
    return std::unexpected(refusal("parse_headers", "invalid_header_name_or_value", 400));
  }
  const std::string lower = utf8::ascii_lower(name);
  for (const HeaderRule& rule : kHeaderRules) {
    if (rule.name != lower) continue;
    switch (rule.kind) {
      case HeaderKind::kKept:
        // A repeated or empty kept header is refused by `assign_once`, whereas an ignored one may
        // appear any number of times.
        return assign_once(head.*(rule.slot), utf8::trim(raw_value));
      case HeaderKind::kIgnored:
        return {};
      case HeaderKind::kForwarding:
        // Transfer-Encoding is in this group, so a chunked request body is not accepted.
        return std::unexpected(refusal("validate_headers", "disallowed_forwarding_header", 400));
      case HeaderKind::kUnsupported:
        break;
    }
  }
  return std::unexpected(refusal("validate_headers", "unsupported_header", 400));
}

std::expected<void, LocalRequestError> parse_request_line(std::string_view line,
                                                          RequestHead& head) {
  const auto pieces = split(line, " ");
  if (pieces.size() == 1)
    return std::unexpected(refusal("parse_request_line", "missing_target", 400));
  if (pieces.size() == 2) {
    return std::unexpected(refusal("parse_request_line", "missing_http_version", 400));
  }
  const std::string_view target = pieces[1];
  const bool bad = pieces.size() > 3 || pieces[2] != "HTTP/1.1" || target.empty() ||
                   target.front() != '/' || (target.size() > 1 && target.starts_with("//")) ||
                   target.find_first_of("#%\\") != std::string_view::npos;
  if (bad) return std::unexpected(refusal("parse_request_line", "invalid_request_target", 403));
  head.method = pieces[0];
  head.target = target;
  return {};
}

// Position just after the first CR LF CR LF, searching from `from`.
std::optional<std::size_t> head_end(std::string_view bytes, std::size_t from) {
  const std::size_t at = bytes.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

}  // namespace

// Refuses a second value instead of overwriting the first, so two differing Content-Length headers
// cannot both seem valid. A value over 2048 bytes gets the same cause.
std::expected<void, LocalRequestError> assign_once(std::optional<std::string>& slot,
                                                   std::string_view value) {
  if (value.empty() || value.size() > 2048 || slot) {
    return std::unexpected(refusal("parse_headers", "duplicate_or_empty_header", 400));
  }
  slot.emplace(value);
  return {};
}

std::expected<RequestHead, LocalRequestError> read_request_head(ByteSource& source) {
  std::string bytes;
  std::array<char, kReadPiece> scratch{};
  std::optional<std::size_t> end;
  while (!end) {
    // Checked before each read, so the buffer can pass the limit by up to one read piece.
    if (bytes.size() > kMaxHeadBytes) {
      return std::unexpected(refusal("read_headers", "header_too_large", 431));
    }
    const auto n = source.read(scratch);
    // Running out of time on a socket source arrives here too, as EAGAIN, and becomes a 503.
    if (!n) return std::unexpected(refusal("read_headers", "read_failed", 503));
    if (*n == 0) {
      return std::unexpected(refusal("read_headers", "connection_closed_before_headers", 400));
    }
    // Only the new bytes and the three before them can complete the blank line.
    const std::size_t from = bytes.size() < 3 ? 0 : bytes.size() - 3;
    // With 10 bytes held that end in CR LF CR and a read of a single LF, the search starts at 7,
    // matches there, and `end` becomes 11.
    bytes.append(scratch.data(), *n);
    end = head_end(bytes, from);
  }
  // The read that crossed the limit may have brought a longer head whole: it is refused as it is
  // when it arrives in smaller reads.
  if (*end > kMaxHeadBytes + 1) {
    // The extra byte in the condition mirrors the loop, which still reads when exactly
    // kMaxHeadBytes are held; a head of kMaxHeadBytes + 1 passes however it is split.
    return std::unexpected(refusal("read_headers", "header_too_large", 431));
  }
  // Dropping all four bytes of the blank line keeps `split` from yielding an empty last line,
  // which would be refused as a malformed header.
  const std::string_view head_text = std::string_view(bytes).substr(0, *end - 4);
  if (!utf8::is_valid(head_text)) {
    return std::unexpected(refusal("parse_headers", "invalid_header_encoding", 400));
  }
  RequestHead head;
  const auto lines = split(head_text, "\r\n");
  if (auto line = parse_request_line(lines.front(), head); !line) {
    return std::unexpected(line.error());
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto header = parse_header_line(lines[i], head); !header) {
      return std::unexpected(header.error());
    }
  }
  // These bytes are already gone from the source, so whoever reads the body must take them first.
  head.early_body = bytes.substr(*end);
  return head;
}

std::expected<RequestHead, LocalRequestError> read_checked_head(ByteSource& source,
                                                                const BrokerState& state) {
  auto head = read_request_head(source);
  if (!head) return std::unexpected(head.error());

  // An exact comparison, made before any look at the authorization: a missing Host or a difference
  // in case is refused.
  if (!head->host || *head->host != state.host) {
    return std::unexpected(refusal("authorize", "host_mismatch", 401));
  }
  if (head->authorization) {
    // The constant-time comparison does not reveal through its duration how much of the key
    // matched. A wrong key is refused even if the target would have passed with no Authorization
    // header.
    if (!constant_time_text_equals(*head->authorization, "Bearer " + state.api_key)) {
      return std::unexpected(refusal("authorize", "authorization_mismatch", 401));
    }
    // Only a matching key sets this here; a target admitted below without the header passes on
    // without it.
    head->proven = true;
  } else if (!attachment_download_capability(head->target) &&
             !attachment_upload_content_target(head->target)) {
    return std::unexpected(refusal("authorize", "authorization_missing", 401));
  }
  return head;
}

// Does both steps on one source, and so under one time limit; `handle_connection` calls them
// separately to give each its own.
std::expected<LocalRequest, LocalRequestError> read_local_request(ByteSource& source,
                                                                  BrokerState& state) {
  auto head = read_checked_head(source, state);
  if (!head) return std::unexpected(head.error());
  return route_request(source, *head, state);
}

}  // namespace dravon::egress_broker
