/*
 * Turns transport outcomes and answer headers into the fixed words and statuses the broker
 * reports, and probes whether the agent's socket is still open. One mapping covers calls that fail
 * before an answer head and gives a full EgressFailure; the other gives just a cause word for a
 * body that broke off later. The header checks look at length and characters before a value is
 * passed on. Nothing here keeps state, and the socket probe leaves the stream as it found it.
 */
#include "egress_broker/answer_checks.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"

namespace dravon::egress_broker {

namespace {

using egress_transport::Failure;

constexpr std::string_view kConnectFailed = "MODEL_EGRESS_CONNECT_FAILED";
constexpr std::string_view kTransport = "runner_transport";

// Fixes the code, source and status 502, so callers vary only the stage and the cause.
EgressFailure connect_failure(std::string_view stage, std::string_view cause) {
  return {kConnectFailed, kTransport, stage, cause, 502};
}

std::string_view io_cause(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection_refused";
    case ECONNRESET:
      return "connection_reset";
    case ECONNABORTED:
      return "connection_aborted";
    case ENOTCONN:
      return "not_connected";
    case EADDRNOTAVAIL:
      return "address_not_available";
    case EPIPE:
      return "broken_pipe";
    case ETIMEDOUT:
      return "io_timeout";
    default:
      return "io_failure";
  }
}

// Visible ASCII and tabs only.
bool visible(std::string_view value) {
  // Bytes of multi-byte UTF-8 fail whether char is signed or not: they are either negative or
  // above 0x7e.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool receipt_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

// Timeouts differ by phase: failing to connect or to send the request gives 502, while waiting for
// the answer head or body gives 504.
EgressFailure classify_upstream_error(const egress_transport::Outcome& outcome) {
  switch (outcome.failure) {
    case Failure::kResolve:
      return connect_failure("resolve", "host_not_found");
    case Failure::kConnect:
      return connect_failure("connect", "connection_failed");
    case Failure::kTls:
      return connect_failure("tls_handshake", "tls_failed");
    case Failure::kConnectTimeout:
      return connect_failure("connect", "connect_timeout");
    case Failure::kRequestHeadTimeout:
      return connect_failure("send_request_headers", "request_headers_timeout");
    case Failure::kRequestBodyTimeout:
      return connect_failure("send_request_body", "request_body_timeout");
    case Failure::kAnswerHeadTimeout:
      return {"MODEL_EGRESS_RESPONSE_TIMEOUT", kTransport, "await_response_headers",
              "response_headers_timeout", 504};
    case Failure::kIdleTimeout:
      return {"MODEL_EGRESS_RESPONSE_TIMEOUT", kTransport, "read_response_body",
              "response_body_timeout", 504};
    case Failure::kAborted:
      return connect_failure("transport", "connection_aborted");
    case Failure::kNothing:
      return connect_failure("transport", "unexpected_eof");
    // This is the one case that reads os_error; for example ECONNREFUSED becomes the cause
    // "connection_refused" at stage "transport".
    case Failure::kIo:
      return connect_failure("transport", io_cause(outcome.os_error));
    case Failure::kPartial:
    case Failure::kInvalid:
      return {"MODEL_EGRESS_RESPONSE_INVALID", "runner_response_validation", "parse_response",
              "invalid_http_response", 502};
    // These are listed instead of using a default, so a compiler that warns about unhandled
    // enumerators can point out a new Failure value. They share the general result below the
    // switch.
    case Failure::kNone:
    case Failure::kReceiver:
    case Failure::kOther:
      break;
  }
  return connect_failure("transport", "transport_failed");
}

// These words are a separate vocabulary from the snake_case causes of classify_upstream_error:
// ECONNRESET is "ConnectionReset" here and "connection_reset" there.
std::string_view stream_end_cause(const egress_transport::Outcome& outcome) {
  switch (outcome.failure) {
    case Failure::kIdleTimeout:
      return "TimedOut";
    case Failure::kAborted:
      return "ConnectionAborted";
    case Failure::kIo:
      if (outcome.os_error == ECONNRESET) return "ConnectionReset";
      if (outcome.os_error == EPIPE) return "BrokenPipe";
      return "Other";
    case Failure::kPartial:
      return "UnexpectedEof";
    case Failure::kInvalid:
      return "InvalidData";
    default:
      return "Other";
  }
}

std::optional<std::string> provider_response_receipt(const egress_transport::AnswerHead& head) {
  const auto source = head.header("x-dravon-provider-status-source");
  const auto receipt = head.header("x-dravon-provider-receipt-id");
  // The receipt counts only when the source header has exactly the expected value. The receipt
  // must then be 8 to 128 bytes of letters, digits, '.', '_' or '-': "abc-1234" passes with 8,
  // "abc-123" is too short.
  if (!source || !visible(*source) || *source != "provider-endpoint-http-response" || !receipt ||
      !visible(*receipt) || receipt->size() < 8 || receipt->size() > 128 ||
      !std::all_of(receipt->begin(), receipt->end(), receipt_char)) {
    return std::nullopt;
  }
  return receipt;
}

std::optional<std::string> diagnostic_response_content_type(
    const egress_transport::AnswerHead& head) {
  auto value = head.header("content-type");
  if (!value) return std::nullopt;
  // A tab is refused here, unlike in visible(). The replacement text still tells the log that a
  // header was present.
  if (value->size() > 128 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return std::string("invalid_header_value");
  }
  return value;
}

bool valid_response_content_type(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto c = utf8::decode_at(value, pos);
    if (!c || utf8::is_control(*c)) return false;
  }
  const std::string lower = utf8::ascii_lower(value);
  // Only the start is compared, after lower-casing, so parameters may follow: "Application/JSON;
  // charset=utf-8" passes.
  return lower.starts_with("application/json") || lower.starts_with("application/problem+json") ||
         lower.starts_with("text/event-stream");
}

bool agent_gone(int fd) {
  char byte = 0;
  // MSG_PEEK leaves the byte for the real reader and MSG_DONTWAIT keeps the probe from blocking. A
  // result above 0 means unread data, so the agent counts as present until that data has been
  // read.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  // EAGAIN and EWOULDBLOCK mean an open but idle connection, and EINTR says nothing about the
  // peer. Other errors, such as ECONNRESET, count as gone. errno must be read before another call
  // can change it.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace dravon::egress_broker
