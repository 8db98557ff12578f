/*
 * Checks how a failed HTTP answer from the control plane is turned into log text, into a failure
 * kind that tells the caller whether to retry, and into a reply-evaluation refusal for the user.
 * Most tests are tables: a row holds a status, a body or code, and the expected result, and one
 * loop runs the function over the rows. The same status and code go through several failure rules,
 * so the tables show where those rules differ. The tests share no mutable state and can run in any
 * order.
 */
#include "control_plane/failure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text_forms.hpp"

namespace dravon::control_plane {
namespace {

// The message is built from parts that may be absent: prefix and status, then the code in
// full-width brackets, the detail after a full-width colon, and the trace id after a full-width
// comma. A body that is not a JSON object leaves just the prefix and status.
TEST(ControlPlaneHttpFailure, RendersCodeDetailAndTraceWithFullWidthPunctuation) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  // One byte over the longest text that is kept. The row using it still expects the code A, so an
  // overlong detail is dropped whole without costing the other parts.
  const std::string long_detail(257, 'd');
  // Detail comes before message, and the top level before the nested error object. A detail of the
  // wrong type does not fall back to the top-level message: with detail 5, message M and
  // error.message E the result is E. A detail equal to the code is not printed twice.
  const Case cases[] = {
      {"full problem", 409,
       R"({"code":"EXECUTION_STALE_FENCE","detail":"fence moved","traceId":"t-1"})",
       "续约失败：HTTP 409（EXECUTION_STALE_FENCE）：fence moved，traceId=t-1"},
      {"not json", 409, "<html>busy</html>", "续约失败：HTTP 409"},
      {"not an object", 500, "[1,2]", "续约失败：HTTP 500"},
      {"empty body", 502, "", "续约失败：HTTP 502"},
      {"detail equal to code", 400, R"({"code":"X","detail":"X"})", "续约失败：HTTP 400（X）"},
      {"error object only", 400, R"({"error":{"code":"A","message":"B"}})",
       "续约失败：HTTP 400（A）：B"},
      {"detail of 257 bytes left out", 400, R"({"code":"A","detail":")" + long_detail + R"("})",
       "续约失败：HTTP 400（A）"},
      {"detail wins over message", 400, R"({"detail":"D","message":"M"})", "续约失败：HTTP 400：D"},
      {"message when no detail", 400, R"({"message":"M"})", "续约失败：HTTP 400：M"},
      {"detail not a string falls to error.message", 400,
       R"({"detail":5,"message":"M","error":{"message":"E"}})", "续约失败：HTTP 400：E"},
      {"top-level code wins", 400, R"({"code":"TOP","error":{"code":"NESTED"}})",
       "续约失败：HTTP 400（TOP）"},
      {"code not a string falls to error.code", 400, R"({"code":7,"error":{"code":"NESTED"}})",
       "续约失败：HTTP 400（NESTED）"},
      {"code trimmed", 400, R"({"code":"  PADDED \n"})", "续约失败：HTTP 400（PADDED）"},
      {"blank code left out", 400, R"({"code":"   ","detail":"d"})", "续约失败：HTTP 400：d"},
      {"control character left out", 400, R"({"code":"A\u0001B","detail":"ok"})",
       "续约失败：HTTP 400：ok"},
      {"C1 control left out", 400, R"({"detail":"a\u0085b"})", "续约失败：HTTP 400"},
      {"trace from error object", 503, R"({"error":{"traceId":"tr"}})",
       "续约失败：HTTP 503，traceId=tr"},
  };
  for (const Case& c : cases) {
    // Names the row in the failure output, since the rows share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control_plane_http_failure("续约失败", c.status, c.body), c.expected);
  }
}

// Unfit text is refused as a whole rather than shortened or cleaned: 256 letters come back
// unchanged, 257 give nullopt. The trailing tab in the first line is accepted, so trimming has to
// happen before control characters are looked for.
TEST(SafeProblemText, KeepsOnlyShortPrintableTrimmedText) {
  EXPECT_EQ(safe_problem_text("  abc\t"), "abc");
  EXPECT_EQ(safe_problem_text(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(safe_problem_text(std::string(257, 'a')), std::nullopt);
  EXPECT_EQ(safe_problem_text("\u3000\u3000"), std::nullopt);  // ideographic spaces only
  EXPECT_EQ(safe_problem_text("a\x7f"), std::nullopt);
  // Multi-byte UTF-8 counts as printable, so a check that refused every byte above 0x7f would
  // break Chinese messages.
  EXPECT_EQ(safe_problem_text("错误"), "错误");
}

constexpr auto kRetryLater = CallFailureKind::kRetryLater;
constexpr auto kRejected = CallFailureKind::kRejected;
constexpr auto kLeaseOver = CallFailureKind::kLeaseOver;

// The lease and general rules differ in the first row alone: the retry-exhausted code is worth
// another try for a lease request, and only with status 400. The same code with 409 is rejected
// under both rules.
TEST(HttpFailureKind, LeaseRequestsRetryBusyAnswersAndServerErrorsOnly) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::string> code;
    CallFailureKind lease;
    CallFailureKind general;
  };
  // Codes that end the lease outrank the status. A bare 500 or 429 means retry, but 503 with
  // RUNTIME_REGISTRATION_STALE and 429 with EXECUTION_STALE_FENCE give kLeaseOver. Testing the
  // status first would keep retrying under a lease that is gone.
  const Case cases[] = {
      {"400 retry exhausted", 400, "EXECUTION_TRANSACTION_RETRY_EXHAUSTED", kRetryLater, kRejected},
      {"409 retry exhausted", 409, "EXECUTION_TRANSACTION_RETRY_EXHAUSTED", kRejected, kRejected},
      {"400 other code", 400, "EXECUTION_INVALID", kRejected, kRejected},
      {"400 no code", 400, std::nullopt, kRejected, kRejected},
      {"404", 404, std::nullopt, kRejected, kRejected},
      {"408", 408, std::nullopt, kRetryLater, kRetryLater},
      {"425", 425, std::nullopt, kRetryLater, kRetryLater},
      {"429", 429, std::nullopt, kRetryLater, kRetryLater},
      {"500", 500, std::nullopt, kRetryLater, kRetryLater},
      {"599", 599, std::nullopt, kRetryLater, kRetryLater},
      {"302", 302, std::nullopt, kRejected, kRejected},
      {"503 stale registration", 503, "RUNTIME_REGISTRATION_STALE", kLeaseOver, kLeaseOver},
      {"429 stale fence", 429, "EXECUTION_STALE_FENCE", kLeaseOver, kLeaseOver},
      {"409 credential revoked", 409, "EXECUTION_TASK_CREDENTIAL_REVOKED", kLeaseOver, kLeaseOver},
      {"code compared case-sensitively", 409, "execution_stale_fence", kRejected, kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_failure_kind(FailureRule::kLeaseRequest, c.status, c.code), c.lease);
    EXPECT_EQ(http_failure_kind(FailureRule::kGeneral, c.status, c.code), c.general);
  }
}

// Report rules treat a stale fence as a plain refusal of the report, not as the end of the lease.
// The three rules part ways on certain 400 and 404 codes, where one kind of report is tried again
// while the other two are refused.
TEST(HttpFailureKind, ReportsAreRefusedByClientAnswersNotBusyOnes) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::string> code;
    // In these three columns true means the rule gives kRejected and false means kRetryLater.
    bool message;
    bool usage;
    bool terminal;
  };
  // Example: 400 with PRICE_INVALID is retried for a usage report but refused for message and
  // terminal reports. Status 399 lies just below the client-error range, so it is not a refusal.
  const Case cases[] = {
      {"409", 409, std::nullopt, true, true, true},
      {"422 no code", 422, std::nullopt, true, true, true},
      {"409 stale fence", 409, "EXECUTION_STALE_FENCE", true, true, true},
      {"400 message invalid", 400, "EXECUTION_MESSAGE_INVALID", true, true, true},
      {"400 tool invalid", 400, "EXECUTION_MESSAGE_TOOL_INVALID", false, true, true},
      {"400 kind invalid", 400, "EXECUTION_MESSAGE_KIND_INVALID", false, true, true},
      {"400 content required", 400, "EXECUTION_MESSAGE_CONTENT_REQUIRED", false, true, true},
      {"400 price invalid", 400, "PRICE_INVALID", true, false, true},
      {"404 price not found", 404, "EXECUTION_USAGE_PRICE_NOT_FOUND", true, false, true},
      // A busy control plane asks for the report again; it has not refused it.
      {"408", 408, std::nullopt, false, false, false},
      {"425", 425, std::nullopt, false, false, false},
      {"429", 429, "RATE_LIMITED", false, false, false},
      {"500", 500, std::nullopt, false, false, false},
      {"503", 503, std::nullopt, false, false, false},
      {"399", 399, std::nullopt, false, false, false},
  };
  // Only two outcomes can be expressed here, so a report rule that returned kLeaseOver would fail
  // the test, even for the stale-fence row.
  const auto kind = [](bool refused) { return refused ? kRejected : kRetryLater; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_failure_kind(FailureRule::kMessageReport, c.status, c.code), kind(c.message));
    EXPECT_EQ(http_failure_kind(FailureRule::kUsageReport, c.status, c.code), kind(c.usage));
    EXPECT_EQ(http_failure_kind(FailureRule::kTerminalReport, c.status, c.code), kind(c.terminal));
  }
}

// The order is the reverse of the lease and general rules: a busy status is weighed before the
// lease codes, so 503 with EXECUTION_STALE_FENCE is retried here.
TEST(HttpFailureKind, GuardrailRetriesBusyAnswersBeforeEndingTheLease) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::string> code;
    CallFailureKind kind;
  };
  // The guardrail has its own retryable codes, and its retry-exhausted code is retried with 409 as
  // well. The code that lease requests retry with 400 is rejected under this rule.
  const Case cases[] = {
      {"identity mismatch", 409, "EXECUTION_RUNNER_IDENTITY_MISMATCH", kLeaseOver},
      {"principal refused", 400, "REQUEST_EXECUTION_PRINCIPAL_NOT_AUTHORIZED", kLeaseOver},
      {"lease code on a busy answer", 503, "EXECUTION_STALE_FENCE", kRetryLater},
      {"database failure", 400, "EXECUTION_GUARDRAIL_DATABASE_FAILURE", kRetryLater},
      {"guardrail retry exhausted", 409, "EXECUTION_GUARDRAIL_TRANSACTION_RETRY_EXHAUSTED",
       kRetryLater},
      {"lease retry exhausted", 400, "EXECUTION_TRANSACTION_RETRY_EXHAUSTED", kRejected},
      {"no code", 409, std::nullopt, kRejected},
      {"429", 429, std::nullopt, kRetryLater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_failure_kind(FailureRule::kGuardrailRequest, c.status, c.code), c.kind);
  }
}

TEST(HttpProblem, DisplaysStatusCodeAndDetail) {
  // The extra parentheses are needed because the preprocessor would split the macro arguments at
  // the commas inside the braces.
  EXPECT_EQ((HttpProblem{.status = 409, .code = "C", .detail = "d"}).display(), "HTTP 409（C）：d");
  // An empty code still prints its brackets, while an absent one prints none. An empty detail
  // leaves out the colon too.
  EXPECT_EQ((HttpProblem{.status = 400, .code = "", .detail = ""}).display(), "HTTP 400（）");
  EXPECT_EQ((HttpProblem{.status = 500, .code = std::nullopt, .detail = ""}).display(), "HTTP 500");
  // What the server wrote reaches a terminal through the worker's log: it is shown escaped.
  const std::string code = "C\x1b[2J";
  const std::string detail = "d\u009b1m\x07";
  const std::string shown = HttpProblem{.status = 400, .code = code, .detail = detail}.display();
  // This line would also hold if shown_text returned its input unchanged, so the two checks below
  // look for the raw control characters themselves.
  EXPECT_EQ(shown,
            "HTTP 400（" + text_forms::shown_text(code) + "）：" + text_forms::shown_text(detail));
  EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos) << shown;
  // U+009B takes two bytes in UTF-8, so it is searched as a sequence; find_first_of would match
  // either byte inside some other character.
  EXPECT_EQ(shown.find("\u009b"), std::string::npos) << shown;
}

// Unlike the message builder above, this reader ignores the nested error object and does not trim
// the code. A code of the wrong type becomes nullopt, a detail of the wrong type an empty string.
TEST(ReadHttpProblem, ReadsTheTopLevelOnlyAndKeepsTheCodeAsSent) {
  EXPECT_EQ(read_http_problem(400, R"({"code":" C ","detail":"d","message":"m"})"),
            (HttpProblem{.status = 400, .code = " C ", .detail = "d"}));
  EXPECT_EQ(read_http_problem(400, R"({"error":{"code":"C","message":"m"}})"),
            (HttpProblem{.status = 400, .code = std::nullopt, .detail = ""}));
  EXPECT_EQ(read_http_problem(502, "bad gateway"),
            (HttpProblem{.status = 502, .code = std::nullopt, .detail = ""}));
  EXPECT_EQ(read_http_problem(400, R"({"code":1,"detail":2})"),
            (HttpProblem{.status = 400, .code = std::nullopt, .detail = ""}));
}

TEST(ReplyEvaluationFailure, MapsTheRefusalCode) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // Known codes keep their name and get their own text. Any other code starting with
  // EMPLOYEE_REPLY_EVALUATION_ is replaced by the general FAILED code, even when nothing follows
  // the underscore. The STALE code has that prefix but yields nullopt, so it must be singled out
  // before the prefix test.
  const Case cases[] = {
      {"EMPLOYEE_REPLY_EVALUATION_STALE", std::nullopt},
      {"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_FAILED",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_FAILED",
                 "回复验收清单生成失败，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_MODEL_FAILED",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_MODEL_FAILED",
                 "回复验收清单生成失败，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_TIMEOUT",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_CHECKLIST_TIMEOUT",
                 "回复验收清单生成超时，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_JUDGE_TIMEOUT",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_JUDGE_TIMEOUT", "回复验收模型请求超时，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_JUDGE_MODEL_FAILED",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_JUDGE_MODEL_FAILED",
                 "回复验收模型请求失败，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_MODEL_UNAVAILABLE",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_MODEL_UNAVAILABLE",
                 "回复验收模型不可用，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_FAILED", "数字员工回复未通过验收，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION_SOMETHING",
       std::pair{"EMPLOYEE_REPLY_EVALUATION_FAILED", "数字员工回复未通过验收，正文未交付。"}},
      {"EMPLOYEE_REPLY_EVALUATION", std::nullopt},
      {"employee_reply_evaluation_x", std::nullopt},
      {"EXECUTION_MESSAGE_INVALID", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or("<no code>"));
    const auto got = reply_evaluation_failure(CallFailure{
        .kind = CallFailureKind::kRejected, .status = 422, .code = c.code, .text = "t"});
    // Must be an ASSERT: it ends the test on a mismatch, so the lines below never read an expected
    // pair that is not there.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.expected->first);
      EXPECT_EQ(got->second, c.expected->second);
    }
  }
  // Only the code field is consulted; a matching name inside the text does not count.
  EXPECT_FALSE(reply_evaluation_failure(CallFailure{.kind = CallFailureKind::kTransport,
                                                    .status = std::nullopt,
                                                    .code = std::nullopt,
                                                    .text = "EMPLOYEE_REPLY_EVALUATION_X"}));
}

}  // namespace
}  // namespace dravon::control_plane
