/*
 * Turns the control plane's error answers into decisions and text. A status and code are sorted,
 * under the rule of the route, into retry later, rejected or lease over, while the body is read
 * separately, either for its raw code and detail or for a one-line message of vetted members. A
 * body that is not JSON is tolerated: the message or problem then carries the status without code
 * or detail. Nothing here keeps state between calls.
 */
#include "control_plane/failure.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/json_access.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"

namespace dravon::control_plane {
namespace {

using json::Json;

constexpr std::array<std::string_view, 6> kLeaseTerminalCodes = {
    "EXECUTION_STALE_FENCE",
    "RUNTIME_REGISTRATION_STALE",
    "SQUAD_EXECUTION_SCOPE_REVOKED",
    "EXECUTION_TASK_CREDENTIAL_REVOKED",
    "EXECUTION_DELEGATION_BUDGET_EXHAUSTED",
    "REQUEST_EXECUTION_PRINCIPAL_NOT_AUTHORIZED",
};

bool one_of(std::string_view code, std::span<const std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// In a usage report these codes turn a client rejection into retry later.
constexpr std::array<std::string_view, 3> kUsagePriceCodes = {
    "PRICE_INVALID", "EXECUTION_USAGE_PRICE_INVALID", "EXECUTION_USAGE_PRICE_NOT_FOUND"};
constexpr std::array<std::string_view, 3> kMessageShapeCodes = {
    "EXECUTION_MESSAGE_CONTENT_REQUIRED", "EXECUTION_MESSAGE_KIND_INVALID",
    "EXECUTION_MESSAGE_TOOL_INVALID"};
constexpr std::array<std::string_view, 2> kGuardrailTransientCodes = {
    "EXECUTION_GUARDRAIL_TRANSACTION_RETRY_EXHAUSTED", "EXECUTION_GUARDRAIL_DATABASE_FAILURE"};

// There is no upper bound, so every status from 500 up counts.
bool busy_or_failing(std::uint16_t status) {
  return is_retry_later_status(status) || status >= 500;
}

bool has_code_in(const std::optional<std::string>& code, std::span<const std::string_view> codes) {
  return code && one_of(*code, codes);
}

// The string member `key` of an object made safe to show, or nothing (also without an object).
std::optional<std::string> safe_member(const Json* object, std::string_view key) {
  const std::string* text = object == nullptr ? nullptr : json::string_at(*object, key);
  if (text == nullptr) return std::nullopt;
  return safe_problem_text(*text);
}

// Never answers lease over: a 409 with EXECUTION_STALE_FENCE is rejected here. Statuses outside
// 400 to 499 are retried, so a 302 is retry later, where the general rule rejects it.
CallFailureKind report_kind(std::uint16_t status, const std::optional<std::string>& code,
                            std::span<const std::string_view> exempt) {
  if (is_client_rejection(status) && !has_code_in(code, exempt)) {
    return CallFailureKind::kRejected;
  }
  return CallFailureKind::kRetryLater;
}

}  // namespace

// With a repeated member the last one wins, so {"code":"A","code":"B"} reads as B.
std::optional<json::Json> parse_answer(std::string_view body) {
  auto parsed = json::parse(body, json::Duplicates::kKeepLast);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Refuses unfit text whole instead of cutting or escaping it. The limit is in bytes after
// trimming: 86 characters of three bytes make 258 and are refused. An inner line break is a
// control character, so accepted text cannot split a message with one.
std::optional<std::string> safe_problem_text(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty() || trimmed.size() > 256) return std::nullopt;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    // The loop ends only because decode_at moves `pos` forward; text that does not decode is
    // refused.
    const auto c = utf8::decode_at(trimmed, pos);
    if (!c || *c < 0x20 || utf8::is_control(*c)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::string control_plane_http_failure(std::string_view context, std::uint16_t status,
                                       std::string_view body) {
  std::optional<std::string> code;
  std::optional<std::string> detail;
  std::optional<std::string> trace_id;
  if (const auto parsed = parse_answer(body); parsed && parsed->is_object()) {
    const Json& top = *parsed;
    const Json* error = json::object_at(top, "error");

    // The choice rests on the top-level member being a string, not on its passing the check: an
    // overlong top-level code gives no code at all, even if error.code is fine.
    code = json::string_at(top, "code") != nullptr ? safe_member(&top, "code")
                                                   : safe_member(error, "code");
    // `detail` wins over `message`; a member of another kind falls through to error.message.
    const std::string_view detail_key = json::member_at(top, "detail") != nullptr    ? "detail"
                                        : json::member_at(top, "message") != nullptr ? "message"
                                                                                     : "";
    // With {"detail":5,"message":"x"} the key is `detail`, so "x" is not used and error.message is
    // tried. An empty key means the top level has neither member.
    if (!detail_key.empty() && json::string_at(top, detail_key) != nullptr) {
      detail = safe_member(&top, detail_key);
    } else {
      detail = safe_member(error, "message");
    }
    trace_id = json::string_at(top, "traceId") != nullptr ? safe_member(&top, "traceId")
                                                          : safe_member(error, "traceId");
  }

  std::string text(context);
  text += "：HTTP ";
  text += std::to_string(status);
  if (code) text += "（" + *code + "）";
  // A detail equal to the code is left out so that it is not shown twice. Status 409 with code X
  // and detail busy gives the context followed by "：HTTP 409（X）：busy".
  if (detail && detail != code) text += "：" + *detail;
  if (trace_id) text += "，traceId=" + *trace_id;
  return text;
}

bool is_retry_later_status(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429;
}

bool is_client_rejection(std::uint16_t status) {
  return status >= 400 && status <= 499 && !is_retry_later_status(status);
}

bool is_lease_terminal_code(std::string_view code) { return one_of(code, kLeaseTerminalCodes); }

bool is_usage_price_code(std::string_view code) { return one_of(code, kUsagePriceCodes); }

CallFailureKind http_failure_kind(FailureRule rule, std::uint16_t status,
                                  const std::optional<std::string>& code) {
  using enum CallFailureKind;
  switch (rule) {
    case FailureRule::kGeneral:
    case FailureRule::kLeaseRequest:
      // The code is tested before the status, so a 503 carrying a lease-terminal code is lease
      // over, not retry later.
      if (has_code_in(code, kLeaseTerminalCodes)) return kLeaseOver;
      if (busy_or_failing(status)) return kRetryLater;
      // Applies to lease requests only; under the general rule the same 400 is rejected.
      if (rule == FailureRule::kLeaseRequest && status == 400 &&
          code == "EXECUTION_TRANSACTION_RETRY_EXHAUSTED") {
        return kRetryLater;
      }
      // Also takes statuses below 400 that reach this point, such as a redirect.
      return kRejected;
    case FailureRule::kMessageReport:
      return report_kind(status, code, kMessageShapeCodes);
    case FailureRule::kUsageReport:
      return report_kind(status, code, kUsagePriceCodes);
    // With no exempt codes, the status alone decides.
    case FailureRule::kTerminalReport:
      return report_kind(status, code, {});
    case FailureRule::kGuardrailRequest:
      // The order is the reverse of the general rule: a 503 with EXECUTION_STALE_FENCE is retried
      // here, and ends the lease only with a status that is not busy or failing.
      if (busy_or_failing(status) || has_code_in(code, kGuardrailTransientCodes)) {
        return kRetryLater;
      }
      if (has_code_in(code, kLeaseTerminalCodes) || code == "EXECUTION_RUNNER_IDENTITY_MISMATCH") {
        return kLeaseOver;
      }
      return kRejected;
  }
  return kRejected;
}

// Reads top-level members only, without the fallback to `error` and without length or character
// checks, so `code` can be compared exactly as it was sent. A member that is absent or not a
// string stays unset or empty.
HttpProblem read_http_problem(std::uint16_t status, std::string_view body) {
  HttpProblem problem{.status = status, .code = std::nullopt, .detail = {}};
  const auto parsed = parse_answer(body);
  if (!parsed) return problem;
  if (const std::string* code = json::string_at(*parsed, "code")) problem.code = *code;
  if (const std::string* detail = json::string_at(*parsed, "detail")) problem.detail = *detail;
  return problem;
}

// The code and detail are the server's text as it sent them, so they are shown escaped.
std::string HttpProblem::display() const {
  std::string text = "HTTP " + std::to_string(status);
  if (code) text += "（" + text_forms::shown_text(*code) + "）";
  if (!detail.empty()) text += "：" + text_forms::shown_text(detail);
  return text;
}

// The returned views point at static text, not into `failure`, so they may outlive it.
std::optional<std::pair<std::string_view, std::string_view>> reply_evaluation_failure(
    const CallFailure& failure) {
  struct Row {
    std::string_view code;
    std::string_view text;
  };
  static constexpr std::string_view kChecklistFailed = "回复验收清单生成失败，正文未交付。";
  static constexpr std::array<Row, 6> kRows = {{
      {"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_FAILED", kChecklistFailed},
      {"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_MODEL_FAILED", kChecklistFailed},
      {"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_TIMEOUT", "回复验收清单生成超时，正文未交付。"},
      {"EMPLOYEE_REPLY_EVALUATION_JUDGE_TIMEOUT", "回复验收模型请求超时，正文未交付。"},
      {"EMPLOYEE_REPLY_EVALUATION_JUDGE_MODEL_FAILED", "回复验收模型请求失败，正文未交付。"},
      {"EMPLOYEE_REPLY_EVALUATION_MODEL_UNAVAILABLE", "回复验收模型不可用，正文未交付。"},
  }};
  static constexpr std::string_view kPrefix = "EMPLOYEE_REPLY_EVALUATION_";

  if (!failure.code) return std::nullopt;
  const std::string& code = *failure.code;
  // Must come before the prefix test, which would otherwise match this code and report a failed
  // evaluation.
  if (code == "EMPLOYEE_REPLY_EVALUATION_STALE") return std::nullopt;
  for (const Row& row : kRows) {
    if (code == row.code) return std::pair{row.code, row.text};
  }
  // Any other code with the prefix is reported under one general code, so the received code is not
  // passed on. The exact rows have to be tried first, since they share the prefix.
  if (code.starts_with(kPrefix)) {
    return std::pair{std::string_view("EMPLOYEE_REPLY_EVALUATION_FAILED"),
                     std::string_view("数字员工回复未通过验收，正文未交付。")};
  }
  return std::nullopt;
}

}  // namespace dravon::control_plane
