#pragma once

// Failures of control-plane calls: one failure for every route, whose kind tells the caller
// what to do next and whose text is what the user sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// What a failed call means for its caller.
enum class CallFailureKind : std::uint8_t {
  kTransport,      // no answer arrived; the text carries the transport's code
  kRetryLater,     // the control plane was busy or failed; the same request may succeed later
  kRejected,       // the control plane refused the request; sending it again will not help
  kLeaseOver,      // the control plane says the lease is over for good
  kInvalidAnswer,  // an answer arrived but could not be read
};

struct CallFailure {
  CallFailureKind kind = CallFailureKind::kTransport;
  std::optional<std::uint16_t> status;  // the answered status; absent for a transport failure
  std::optional<std::string> code;      // the answer's problem code as the route reads it
  std::string text;                     // the route's rendering of the failure

  // A transport failure or a busy control plane: the same request may be sent again.
  [[nodiscard]] bool temporary() const {
    return kind == CallFailureKind::kTransport || kind == CallFailureKind::kRetryLater;
  }
  [[nodiscard]] const std::string& display() const { return text; }
  bool operator==(const CallFailure&) const = default;
};

// How a route sorts a failed status into a kind.
enum class FailureRule : std::uint8_t {
  // A lease-terminal code ends the lease; 408, 425, 429 and 5xx are busy answers; the rest
  // refuses the request.
  kGeneral,
  // As kGeneral, and 400 with "EXECUTION_TRANSACTION_RETRY_EXHAUSTED" is a busy answer too.
  kLeaseRequest,
  // Reports: a client rejection refuses the report (it is final), unless its code is one of
  // the route's exempt codes; every other status asks for the report again.
  kMessageReport,
  kUsageReport,
  kTerminalReport,
  // Guardrail decisions: busy answers and the guardrail's own transient codes first, then the
  // lease-terminal codes and "EXECUTION_RUNNER_IDENTITY_MISMATCH" end the lease (whatever the
  // status), the rest refuses the request.
  kGuardrailRequest,
};

[[nodiscard]] CallFailureKind http_failure_kind(FailureRule rule, std::uint16_t status,
                                                const std::optional<std::string>& code);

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

// (failure code, user text) when a message batch was refused because the reply failed its
// evaluation.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> reply_evaluation_failure(
    const CallFailure& failure);

// Codes with which the usage route says it could not price a report: the report is accepted
// all the same, as unpriced.
[[nodiscard]] bool is_usage_price_code(std::string_view code);

}  // namespace dravon::control_plane
