#pragma once

// Failures of control-plane calls: the one rendering of a failed call that the daemon reads
// back by substring, and the typed failures of the lease, report and guardrail routes with
// the rules that tell their callers whether to try again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.hpp"

namespace dravon::control_plane {

// An answer body read as JSON (a repeated member keeps its last value); nothing when it is not
// JSON.
[[nodiscard]] std::optional<json::Json> parse_answer(std::string_view body);

// The trimmed text when it is 1 to 256 bytes of valid UTF-8 without control characters.
[[nodiscard]] std::optional<std::string> safe_problem_text(std::string_view text);

// "{context}：HTTP {status}（{code}）：{detail}，traceId={trace}", each of the last three parts
// only when the problem body carries it (the detail also only when it differs from the code).
[[nodiscard]] std::string control_plane_http_failure(std::string_view context, std::uint16_t status,
                                                     std::string_view body);

// 408, 425 and 429: the control plane is busy and asks for the same request again later.
// Such an answer says nothing about the request itself.
[[nodiscard]] bool is_retry_later_status(std::uint16_t status);

// A 4xx answer that rejects the request itself (every 4xx except the retry-later ones).
[[nodiscard]] bool is_client_rejection(std::uint16_t status);

// Codes with which the control plane says the lease is over for good.
[[nodiscard]] bool is_lease_terminal_code(std::string_view code);

// Failure of start, renewal and session pinning.
struct LeaseRequestFailure {
  std::optional<std::uint16_t> status;  // absent for a transport failure
  std::optional<std::string> code;
  std::string message;

  [[nodiscard]] bool is_retryable() const;
  [[nodiscard]] const std::string& display() const { return message; }
};

struct TransportFailure {
  std::string text;  // the transport's stable code, unchanged
};

struct InvalidResponse {
  std::string text;
};

// A failed status as the report and guardrail routes read it: the top level of the answer
// only, the code taken as sent (even empty), the detail empty when absent.
struct HttpProblem {
  std::uint16_t status = 0;
  std::optional<std::string> code;
  std::string detail;

  // "HTTP {status}", then "（{code}）" when a code is present, then "：{detail}" when the
  // detail is not empty.
  [[nodiscard]] std::string display() const;
  bool operator==(const HttpProblem&) const = default;
};

[[nodiscard]] HttpProblem read_http_problem(std::uint16_t status, std::string_view body);

struct MessageReportFailure {
  std::variant<TransportFailure, HttpProblem> form;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] bool is_authoritative_rejection() const;
  // (failure code, user text) when the batch was refused because the reply failed its
  // evaluation.
  [[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>>
  reply_evaluation_failure() const;
};

struct UsageReportFailure {
  std::variant<TransportFailure, HttpProblem> form;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] bool is_authoritative_rejection() const;
};

struct TerminalReportFailure {
  std::variant<TransportFailure, HttpProblem> form;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] bool is_authoritative_rejection() const;
};

struct RuntimeGuardrailRequestFailure {
  std::variant<TransportFailure, InvalidResponse, HttpProblem> form;

  [[nodiscard]] std::string display() const;
  [[nodiscard]] bool is_lease_rejection() const;
};

// Codes with which the usage route says it could not price a report: the report is accepted
// all the same, as unpriced.
[[nodiscard]] bool is_usage_price_code(std::string_view code);

}  // namespace dravon::control_plane
